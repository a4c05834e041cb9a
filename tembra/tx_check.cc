// The consistency check's walk, its findings and the key renderers.
#include "tembra/tx_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/tx.h"

namespace tembra {

using common::Page;
using common::Pgid;
using common::Pgids;

// Deeper trees than this exist only in damaged files whose pages form a loop.
constexpr std::size_t kMaxCheckDepth = 64;

// ---- Renderers and options --------------------------------------------------

namespace {

std::string hexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string hexKvStringer::KeyToString(std::string_view key) const { return hexString(key); }
std::string hexKvStringer::ValueToString(std::string_view value) const { return hexString(value); }

std::shared_ptr<const KVStringer> HexKVStringer() {
  static const std::shared_ptr<const KVStringer> instance = std::make_shared<hexKvStringer>();
  return instance;
}

CheckOption WithKVStringer(std::shared_ptr<const KVStringer> kv) {
  return [kv = std::move(kv)](checkConfig& c) { c.kvStringer = kv; };
}

CheckOption WithPageId(Pgid id) {
  return [id](checkConfig& c) { c.pageId = id; };
}

CheckOption WithAllDamage() {
  return [](checkConfig& c) { c.all = true; };
}

CheckOption WithPagesReached(std::shared_ptr<std::atomic<std::int64_t>> n) {
  return [n = std::move(n)](checkConfig& c) { c.pagesReached = n; };
}

// ---- panicked -----------------------------------------------------------------

namespace {
// The cause of every panicked finding; identifies them.
const errors::Error errPanicked = errors::Error::New("panicked");
}  // namespace

std::string panicked::Error() const {
  if (const auto* err = std::get_if<errors::Error>(&reason)) return err->Message();
  return "panic: " + std::get<std::string>(reason);
}

errors::Error panicked::AsError() const { return errors::Error::WithCause(Error(), errPanicked); }

bool IsPanicked(const errors::Error& err) { return err && err.Cause() == errPanicked; }

// ---- The walk -------------------------------------------------------------------

namespace {

// Thrown inside the walk when the receiver has left; unwinds it quietly.
struct checkStopped {};

using OptKey = std::optional<std::string_view>;

class txChecker {
 public:
  txChecker(Tx& tx, const KVStringer& kv, CheckQueue::Sender& queue, ReachableMap& reachable)
      : tx_(tx), kv_(kv), queue_(queue), reachable_(reachable) {}

  // The whole check (Tx::Check's body).
  void check(const checkConfig& config) {
    pagesReached_ = config.pagesReached.get();
    all_ = config.all;
    if (internals(tx_).db() == nullptr) {
      sendError(errors::ErrTxClosed);
      return;
    }
    const common::Meta& meta = *internals(tx_).meta();

    const std::optional<Pgids> freed = freedIds();
    if (freed) {
      for (Pgid id : *freed) {
        if (!freed_.insert(id).second) send(fmt::format("page {}: already freed", id));
      }
    }

    reachable_[0] = 0;
    reachable_[1] = 1;
    if (meta.Freelist() != common::PgidNoFreelist) {
      const Pgid fl = meta.Freelist();
      const Page p = internals(tx_).page(fl);
      for (Pgid i = 0; i <= p.Overflow(); ++i) reachable_[fl + i] = fl;
    }

    const Pgid hwm = meta.Pgid();
    if (config.pageId == 0) {
      recursivelyCheckBucket(*internals(tx_).root());
      if (!freed) return;  // the pages no tree reaches are the free ones
      for (Pgid id = 0; id < hwm; ++id) {
        if ((id & 0xfff) == 0) pollStop();
        if (!reachable_.contains(id) && !freed_.contains(id)) {
          send(fmt::format("page {}: unreachable unfreed", id));
        }
      }
      return;
    }
    if (config.pageId < 2 || config.pageId >= hwm) {
      send(fmt::format("page ID ({}) out of range [{}, {})", config.pageId, 2, hwm));
      return;
    }
    recursivelyCheckPage(config.pageId);
  }

  // One bucket's tree, then every nested bucket below it, in key order. The
  // nested buckets are those the leaf pages of the tree's walk hold, so the
  // walk enters each page once: a bucket whose root was reached before is
  // reported ("multiple references") and not walked again, one whose root is
  // on the path of buckets walked is a loop, reported and not followed. The
  // walk keeps its own stack of buckets: no nesting reaches the thread's.
  void recursivelyCheckBucket(Bucket& top) {
    struct Frame {
      Bucket* bucket;
      std::unique_ptr<Bucket> owned;  // a child opened by the walk
      Nested nested;                  // its nested buckets' names and values
      std::size_t next = 0;
    };
    std::vector<Frame> frames;
    // Checks the tree of `b` and makes it the walk's current bucket, unless
    // it has no pages of its own (inline) or must not be walked.
    auto enter = [&](Bucket& b, std::unique_ptr<Bucket> owned) {
      const Pgid root = b.RootPage();
      if (root == 0) return;  // inline: no pages of its own
      if (onPath_.contains(root)) {
        send(fmt::format("page {}: bucket nested in itself (buckets: {})", root,
                         common::VList(bucketPath_)));
        return;
      }
      Frame f{&b, std::move(owned), {}};
      if (!checkInvariantProperties(root, &f.nested)) return;
      bucketPath_.push_back(root);
      onPath_.insert(root);
      frames.push_back(std::move(f));
    };
    enter(top, nullptr);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.nested.size()) {
        onPath_.erase(bucketPath_.back());
        bucketPath_.pop_back();
        frames.pop_back();
        continue;
      }
      const auto [name, value] = f.nested[f.next++];
      if (internals(*f.bucket).depth() >= MaxBucketDepth) {
        send(fmt::format("page {}: bucket {}: {} (buckets: {})", bucketPath_.back(),
                         kv_.KeyToString(name), errors::ErrNestingTooDeep,
                         common::VList(bucketPath_)));
        continue;
      }
      guarded([&] {
        std::unique_ptr<Bucket> child = internals(*f.bucket).openBucket(value);
        Bucket& c = *child;
        enter(c, std::move(child));
      });
    }
  }

 private:
  // Nested buckets found in leaf pages: (name, stored value), in key order.
  using Nested = std::vector<std::pair<std::string_view, std::string_view>>;

  void send(std::string message) { sendError(errors::Error::New(std::move(message))); }

  // Runs `fn`; with checkConfig::all, a fatal error it raises (a page that
  // fails its self-check, an element outside its page) becomes a finding,
  // sent once per message, and the walk goes on with what follows. Returns
  // false after such an error. Without the option the error ends the check.
  template <typename F>
  bool guarded(F&& fn) {
    if (!all_) {
      fn();
      return true;
    }
    try {
      fn();
      return true;
    } catch (const common::FatalError& e) {
      std::string what = e.what();
      if (damage_.insert(what).second) sendError(panicked{std::move(what)}.AsError());
      return false;
    }
  }
  void sendError(errors::Error err) {
    if (!queue_.Send(std::move(err))) throw checkStopped{};
  }
  void pollStop() {
    if (queue_.Stopped()) throw checkStopped{};
  }

  // Every id the free-page list of this transaction's view holds, free or
  // pending, ascending; nothing when the view's free pages are by definition
  // the pages its trees do not reach (then there is no list to compare with).
  //  - The writer: the handle's list, which it alone changes.
  //  - A reader whose meta stores a list: that free-list page of its own
  //    snapshot, unchanged while the reader is open. The handle's list changes
  //    under a concurrent writer and no longer describes the snapshot.
  //  - A reader whose meta stores none: the handle's list, but only while it
  //    provably is the snapshot's: no writer is open (the writer lock is free,
  //    and held while the list is copied, never waited for) and nothing was
  //    committed after the snapshot. Otherwise, and on a read-only handle
  //    (whose list is nothing but such a scan), there is no list.
  std::optional<Pgids> freedIds() {
    const common::Meta& meta = *internals(tx_).meta();
    DB& db = *internals(tx_).db();
    if (internals(tx_).writable()) return handleList();
    if (meta.Freelist() != common::PgidNoFreelist) {
      const Page p = internals(tx_).page(meta.Freelist());
      if (!p.IsFreelistPage()) {
        common::Panicf("invalid freelist page: {}, page type is {}", p.Id(), p.Typ());
      }
      Pgids ids = p.FreelistPageIds().ToPgids();
      std::sort(ids.begin(), ids.end());
      return ids;
    }
    if (internals(db).readOnly()) return std::nullopt;
    std::unique_lock<Mutex> noWriter(internals(db).rwlock(), std::try_to_lock);
    if (!noWriter.owns_lock() || internals(db).meta()->Txid() != meta.Txid()) return std::nullopt;
    return handleList();
  }

  // Every free and pending id of the handle's list, ascending.
  Pgids handleList() {
    internals(*internals(tx_).db()).loadFreelist();
    freelist::Interface& fl = *internals(*internals(tx_).db()).freelist();
    Pgids ids(fl.Count());
    fl.Copyall(ids);
    return ids;
  }

  void recursivelyCheckPage(Pgid id) {
    checkInvariantProperties(id);
    recursivelyCheckBucketInPage(id);
  }

  void recursivelyCheckBucketInPage(Pgid id, std::size_t depth = 0) {
    if (id > internals(tx_).meta()->Pgid()) return;  // reported as out of bounds
    // Each page once, as deep as the reachability walk goes.
    if (depth >= kMaxCheckDepth || !inPageSeen_.insert(id).second) return;
    Page p;
    if (!guarded([&] { p = internals(tx_).page(id); })) return;
    if (p.IsBranchPage()) {
      for (common::branchPageElement e : p.BranchPageElements()) {
        recursivelyCheckBucketInPage(e.Pgid(), depth + 1);
      }
    } else if (p.IsLeafPage()) {
      const std::size_t extent = extentOf(p);
      for (std::uint16_t i = 0; i < p.Count(); ++i) {
        const common::leafPageElement e = p.LeafPageElement(i);
        if ((e.Flags() & common::BucketLeafFlag) == 0) continue;
        p.CheckLeafElement(i, extent);
        // A bucket of this transaction rooted at this leaf finds the child's
        // stored value here.
        Bucket holder(&tx_);
        internals(holder).InBucket() = common::InBucket(id, 0);
        holder.FillPercent = DefaultFillPercent;
        internals(holder).buckets().reset();
        internals(holder).nodes().reset();
        guarded([&] {
          if (Bucket* child = holder.GetBucket(e.Key())) recursivelyCheckBucket(*child);
        });
      }
    } else {
      send(fmt::format("unexpected page type (flags: {:x}) for pgId:{}", p.Flags(), id));
    }
  }

  // The reachability walk and the key-order walk of the tree under `id`.
  // Returns false when the walk did not enter `id` (reached before, beyond
  // the high-water mark, or failing its self-check under checkConfig::all);
  // otherwise `nested` (when given) receives the nested buckets of its leaves.
  bool checkInvariantProperties(Pgid id, Nested* nested = nullptr) {
    const Pgid hwm = internals(tx_).meta()->Pgid();
    std::vector<Pgid> stack{id};
    const bool entered = walkReachable(stack, hwm, nested);
    // The key-order walk enters each page once by itself.
    recursivelyCheckPageKeyOrder(id);
    return entered;
  }

  // The reachability walk: pre-order from stack.back(), descending only into
  // branch pages. A page id beyond the high-water mark is reported and not
  // descended into: nothing of the file lies there to be read. Neither is a
  // page reached before (a loop or a shared subtree): the walk enters each
  // page once, so its length is bounded by the file, not by its paths.
  // Returns whether it entered stack.back().
  bool walkReachable(std::vector<Pgid>& stack, Pgid hwm, Nested* nested) {
    const Pgid id = stack.back();
    if (id > hwm) {
      send(fmt::format("page {}: out of bounds: {} (stack: {})", id, hwm, common::VList(stack)));
      return false;
    }
    Page p;
    if (!guarded([&] { p = internals(tx_).page(id); })) return false;
    if (!verifyPageReachable(p, hwm, stack)) return false;
    if (p.Flags() == common::LeafPageFlag) {
      if (nested != nullptr) {
        guarded([&] {
          const std::size_t extent = extentOf(p);
          for (std::uint16_t i = 0; i < p.Count(); ++i) {
            const common::leafPageElement e = p.LeafPageElement(i);
            if ((e.Flags() & common::BucketLeafFlag) == 0) continue;
            p.CheckLeafElement(i, extent);
            nested->emplace_back(e.Key(), e.Value());
          }
        });
      }
      return true;
    }
    if (p.Flags() != common::BranchPageFlag) return true;
    if (stack.size() >= kMaxCheckDepth) {
      send(fmt::format("page {}: tree deeper than {} levels (stack: {})", id, kMaxCheckDepth,
                       common::VList(stack)));
      return true;
    }
    for (common::branchPageElement e : p.BranchPageElements()) {
      stack.push_back(e.Pgid());
      walkReachable(stack, hwm, nested);
      stack.pop_back();
    }
    return true;
  }

  // Records page `p` as reached; false when any page of its run was reached
  // before, each such page reported.
  bool verifyPageReachable(Page p, Pgid hwm, const std::vector<Pgid>& stack) {
    pollStop();
    const Pgid id = p.Id();
    if (id > hwm) {
      send(fmt::format("page {}: out of bounds: {} (stack: {})", id, hwm, common::VList(stack)));
    }
    bool first = true;
    for (Pgid i = 0; i <= p.Overflow(); ++i) {
      if (reachable_.contains(id + i)) {
        send(fmt::format("page {}: multiple references (stack: {})", id + i, common::VList(stack)));
        first = false;
      }
      reachable_[id + i] = id;
    }
    if (pagesReached_ != nullptr) {
      pagesReached_->fetch_add(static_cast<std::int64_t>(p.Overflow()) + 1,
                               std::memory_order_relaxed);
    }
    if (freed_.contains(id)) {
      send(fmt::format("page {}: reachable freed", id));
    } else if (!p.IsBranchPage() && !p.IsLeafPage()) {
      send(fmt::format("page {}: invalid type: {} (stack: {})", id, p.Typ(), common::VList(stack)));
    }
    return first;
  }

  void recursivelyCheckPageKeyOrder(Pgid id) {
    recursivelyCheckPageKeyOrderInternal(id, std::nullopt, std::nullopt, {});
  }

  // Checks the key order of the subtree under `id` against the bounds
  // [minKeyClosed, maxKeyOpen) and returns its largest key, if any.
  OptKey recursivelyCheckPageKeyOrderInternal(Pgid id, OptKey minKeyClosed, OptKey maxKeyOpen,
                                              std::vector<Pgid> pagesStack) {
    pollStop();
    if (id > internals(tx_).meta()->Pgid()) return std::nullopt;  // reported as out of bounds
    // Each page once, as deep as the reachability walk goes (which reported
    // the pages reached again and the depth).
    if (pagesStack.size() >= kMaxCheckDepth || !orderSeen_.insert(id).second) return std::nullopt;
    OptKey result;
    guarded([&] { result = keyOrderOfPage(id, minKeyClosed, maxKeyOpen, std::move(pagesStack)); });
    return result;
  }

  OptKey keyOrderOfPage(Pgid id, OptKey minKeyClosed, OptKey maxKeyOpen,
                        std::vector<Pgid> pagesStack) {
    const Page p = internals(tx_).page(id);
    pagesStack.push_back(id);
    const std::size_t extent = extentOf(p);
    if (p.IsBranchPage()) {
      OptKey runningMin = minKeyClosed;
      const auto elems = p.BranchPageElements();
      for (std::uint16_t i = 0; i < elems.size(); ++i) p.CheckBranchElement(i, extent);
      for (std::size_t i = 0; i < elems.size(); ++i) {
        const common::branchPageElement e = elems[i];
        const std::string_view key = e.Key();
        verifyKeyOrder(e.Pgid(), "branch", i, key, runningMin, maxKeyOpen, pagesStack);
        const OptKey upper = i + 1 < elems.size() ? OptKey(elems[i + 1].Key()) : maxKeyOpen;
        runningMin = recursivelyCheckPageKeyOrderInternal(e.Pgid(), key, upper, pagesStack);
      }
      if (elems.empty()) return std::nullopt;
      return runningMin;
    }
    if (p.IsLeafPage()) {
      OptKey runningMin = minKeyClosed;
      const auto elems = p.LeafPageElements();
      for (std::size_t i = 0; i < elems.size(); ++i) {
        p.CheckLeafElement(static_cast<std::uint16_t>(i), extent);
        const std::string_view key = elems[i].Key();
        verifyKeyOrder(id, "leaf", i, key, runningMin, maxKeyOpen, pagesStack);
        runningMin = key;
      }
      if (elems.empty()) return std::nullopt;
      return runningMin;
    }
    send(fmt::format("unexpected page type (flags: {:x}) for pgId:{}", p.Flags(), id));
    return std::nullopt;
  }

  void verifyKeyOrder(Pgid pgId, std::string_view pageType, std::size_t index,
                      std::string_view key, OptKey previousKey, OptKey maxKeyOpen,
                      const std::vector<Pgid>& pagesStack) {
    if (index == 0 && previousKey && common::CompareKeys(*previousKey, key) > 0) {
      send(fmt::format(
          "the first key[{}]=(hex){} on {} page({}) needs to be >= the key in the ancestor ({}). "
          "Stack: {}",
          index, kv_.KeyToString(key), pageType, pgId, kv_.KeyToString(*previousKey),
          common::VList(pagesStack)));
    }
    if (index > 0) {
      const int cmp = common::CompareKeys(previousKey.value_or(std::string_view()), key);
      if (cmp >= 0) {
        send(fmt::format(
            "key[{}]=(hex){} on {} page({}) needs to be > (found {}) than previous element "
            "(hex){}. Stack: {}",
            index, kv_.KeyToString(key), pageType, pgId, cmp > 0 ? "<" : "=",
            kv_.KeyToString(previousKey.value_or(std::string_view())),
            common::VList(pagesStack)));
      }
    }
    if (maxKeyOpen && common::CompareKeys(key, *maxKeyOpen) >= 0) {
      send(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be < than key of the next element in ancestor "
          "(hex){}. Pages stack: {}",
          index, kv_.KeyToString(key), pageType, pgId, kv_.KeyToString(*maxKeyOpen),
          common::VList(pagesStack)));
    }
  }

  // The bytes page `p` of the file spans.
  std::size_t extentOf(Page p) const {
    return (std::size_t{p.Overflow()} + 1) *
           static_cast<std::size_t>(internals(*internals(tx_).db()).pageSize());
  }

  Tx& tx_;
  const KVStringer& kv_;
  CheckQueue::Sender& queue_;
  ReachableMap& reachable_;
  std::atomic<std::int64_t>* pagesReached_ = nullptr;  // checkConfig::pagesReached
  std::unordered_set<Pgid> freed_;
  // Root pages of the buckets being walked, outermost first, and as a set.
  std::vector<Pgid> bucketPath_;
  std::unordered_set<Pgid> onPath_;
  // Pages the key-order walk and the page-mode bucket walk entered.
  std::unordered_set<Pgid> orderSeen_;
  std::unordered_set<Pgid> inPageSeen_;
  // checkConfig::all, and the fatal messages sent as findings under it.
  bool all_ = false;
  std::unordered_set<std::string> damage_;
};

}  // namespace

CheckQueue Tx::Check(std::vector<CheckOption> options) {
  checkConfig config;
  for (const CheckOption& option : options) {
    if (option) option(config);
  }
  if (!config.kvStringer) config.kvStringer = HexKVStringer();
  return CheckQueue([tx = this, config = std::move(config)](CheckQueue::Sender& queue) {
    ReachableMap reachable;
    txChecker checker(*tx, *config.kvStringer, queue, reachable);
    try {
      checker.check(config);
    } catch (const checkStopped&) {
    } catch (const common::FatalError& e) {
      (void)queue.Send(panicked{std::string(e.what())}.AsError());
    } catch (const errors::Error& e) {
      (void)queue.Send(panicked{e}.AsError());
    } catch (const std::exception& e) {
      (void)queue.Send(panicked{errors::Error::New(e.what())}.AsError());
    } catch (...) {
      (void)queue.Send(panicked{std::string("unknown fatal error")}.AsError());
    }
  });
}

CheckQueue checkBucketReachability(Tx& tx, Bucket& bucket, ReachableMap& reachable) {
  return CheckQueue([&tx, &bucket, &reachable](CheckQueue::Sender& queue) {
    txChecker checker(tx, *HexKVStringer(), queue, reachable);
    try {
      checker.recursivelyCheckBucket(bucket);
    } catch (const checkStopped&) {
    }
  });
}

}  // namespace tembra
