// Salvage: a walk over the source's pages that skips what fails its checks,
// writing what it reads into the destination in bounded transactions.
//
// The walk keeps its own stack of work items. A leaf's pairs are written as
// the leaf is read; each nested bucket becomes two items, the bucket (entered
// in the destination, then its root page or inline page read) above the
// matching leave, so that everything read below a bucket is written while
// the destination's current bucket is that bucket. Every page id is marked
// when it is first entered (with its overflow pages), so the walk ends after
// at most one visit per page of the file.
#include "tembra/salvage.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tembra/bounded_writer.h"
#include "tembra/bucket.h"
#include "tembra/errors/fatal.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/meta.h"
#include "tembra/tx.h"

namespace tembra {
namespace {

using common::Page;
using common::Pgid;

// Errors of Put and CreateBucketIfNotExists that refuse what a damaged page
// holds rather than tell of a failing destination.
bool refusal(const errors::Error& err) {
  return err == errors::ErrKeyRequired || err == errors::ErrKeyTooLarge ||
         err == errors::ErrValueTooLarge || err == errors::ErrIncompatibleValue ||
         err == errors::ErrBucketNameRequired || err == errors::ErrNestingTooDeep;
}

// A pair written into the writer's current bucket: Put's error; `*refused`
// tells a refusal of the pair from a failure.
errors::Error put(BoundedWriter& w, std::string_view key, std::string_view value, bool* refused) {
  *refused = false;
  if (auto err = w.Reserve(key.size() + value.size())) return err;
  auto err = w.Current()->Put(key, value);
  *refused = err && refusal(err);
  return err;
}

// Opens (creating) the nested bucket `name` with `sequence` and makes it the
// current one; `*refused` as for put.
errors::Error enter(BoundedWriter& w, std::string_view name, std::uint64_t sequence,
                    bool* refused) {
  *refused = false;
  if (auto err = w.Reserve(name.size() + sizeof sequence)) return err;
  auto err = w.Enter(name, sequence);
  *refused = err && refusal(err);
  return err;
}

// One item of the walk's stack.
struct Item {
  enum Kind { kPage, kBucket, kLeave } kind;
  Pgid id = 0;             // kPage: the page to read
  std::string_view name;   // kBucket: the nested bucket's name ...
  std::string_view value;  // ... and its stored value (header, inline page)
};

class Walk {
 public:
  Walk(Tx& tx, BoundedWriter& w, const std::function<void(const SalvageLoss&)>& lost,
       std::atomic<std::int64_t>* pagesRead)
      : tx_(tx), w_(w), lost_(lost), pagesRead_(pagesRead) {
    // Pages at or past the high-water mark or the mapping are no page of a
    // tree; the mapping covers the file up to the mark (Open checks it).
    const auto mapped =
        static_cast<Pgid>(internals(*internals(tx).db()).datasz() / internals(tx).db()->PageSize());
    seen_.assign(std::min(internals(tx).meta()->Pgid(), mapped), false);
  }

  errors::Error Run() {
    stack_.push_back({Item::kPage, startPage(), {}, {}});
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      errors::Error err;
      switch (item.kind) {
        case Item::kPage:
          err = page(item.id);
          break;
        case Item::kBucket:
          err = bucket(item.name, item.value);
          break;
        case Item::kLeave:
          w_.Leave();
          break;
      }
      if (err) return err;
    }
    return {};
  }

  SalvageResult result;

 private:
  void loss(Pgid page, std::int64_t elements, std::string reason) {
    ++result.Losses;
    if (!lost_) return;
    SalvageLoss l;
    l.Path.assign(w_.path().begin(), w_.path().end());
    l.Page = page;
    l.Elements = elements;
    l.Reason = std::move(reason);
    lost_(l);
  }

  // Whether page `id` can be read as a branch or leaf page (nothing marked).
  bool readable(Pgid id) {
    if (id < 2 || id >= seen_.size()) return false;
    try {
      const Page p = internals(tx_).page(id);
      return p.IsBranchPage() || p.IsLeafPage();
    } catch (const errors::FatalError&) {
      return false;
    }
  }

  // The root bucket's page: the meta's; but when that page cannot be read at
  // all, the root of the previous commit that the other meta page names, if
  // that one can (a commit leaves the tree before it intact until the next
  // commit reuses its pages). The current root's loss is reported then.
  Pgid startPage() {
    const Pgid root = internals(tx_).meta()->RootBucket().RootPage();
    if (readable(root)) return root;
    for (Pgid m = 0; m < 2; ++m) {
      const common::Meta* other = internals(*internals(tx_).db()).page(m).Meta();
      if (other->Validate() || other->Txid() >= internals(tx_).meta()->Txid()) continue;
      const Pgid older = other->RootBucket().RootPage();
      if (older == root || !readable(older)) continue;
      if (root >= 2 && root < seen_.size()) seen_[root] = true;
      loss(root, -1,
           fmt::format("page {}: the root bucket's page cannot be read; the tree of the previous "
                       "commit (transaction {}) is copied instead",
                       root, other->Txid()));
      return older;
    }
    return root;
  }

  void counted(std::int64_t pages) {
    if (pagesRead_ != nullptr) pagesRead_->fetch_add(pages, std::memory_order_relaxed);
  }

  // Reads page `id` of the current bucket's tree: a branch's children go on
  // the stack, a leaf's elements are copied.
  errors::Error page(Pgid id) {
    if (id < 2 || id >= seen_.size()) {
      loss(id, -1, fmt::format("page {} is not a page of the file's trees (pages 2 to {})", id,
                               seen_.empty() ? 0 : seen_.size() - 1));
      return {};
    }
    if (seen_[id]) {
      loss(id, -1, fmt::format("page {}: reached a second time (a loop or a shared subtree), "
                               "not followed",
                               id));
      return {};
    }
    Page p;
    try {
      p = internals(tx_).page(id);
    } catch (const errors::FatalError& e) {
      seen_[id] = true;
      counted(1);
      loss(id, -1, e.what());
      return {};
    }
    // Tx::page checked that the run lies below the high-water mark. The run's
    // pages are marked up to the first one marked before, which ends the
    // page: every id is marked once, so the marking costs one pass over the
    // file at most, whatever the runs that damaged pages announce.
    const Pgid run = Pgid{p.Overflow()} + 1;
    const Pgid last = std::min<Pgid>(id + run, seen_.size());
    Pgid i = id;
    for (; i < last && !seen_[i]; ++i) seen_[i] = true;
    counted(static_cast<std::int64_t>(i - id));
    if (i < last) {
      loss(id, -1,
           fmt::format("page {}: its overflow page {} was reached before, not followed", id, i));
      return {};
    }
    if (p.IsBranchPage()) {
      // A child's id lies in its element header, which the page's checks
      // placed within the page; the key is not needed.
      for (std::size_t i = p.Count(); i-- > 0;) {
        stack_.push_back({Item::kPage, p.BranchPageElement(static_cast<std::uint16_t>(i)).Pgid(),
                          {}, {}});
      }
      return {};
    }
    if (!p.IsLeafPage()) {
      loss(id, -1, fmt::format("page {}: a {} page inside a tree", id, p.Typ()));
      return {};
    }
    return leaf(p, id, run * static_cast<std::size_t>(internals(tx_).db()->PageSize()), false);
  }

  // Copies the elements of leaf `p` (page `id`, `extent` bytes; an inline
  // bucket's page when `isInline`).
  errors::Error leaf(Page p, Pgid id, std::size_t extent, bool isInline) {
    std::int64_t bad = 0;
    std::string reason;
    auto fail = [&](std::string why) {
      if (bad++ == 0) reason = std::move(why);
    };
    const std::size_t children = stack_.size();
    for (std::uint16_t i = 0; i < p.Count(); ++i) {
      try {
        p.CheckLeafElement(i, extent);
      } catch (const errors::FatalError& e) {
        fail(e.what());
        continue;
      }
      const common::leafPageElement e = p.LeafPageElement(i);
      const std::string_view key = e.Key();
      const std::string_view value = e.Value();
      if (!e.IsBucketEntry()) {
        bool refused = false;
        if (auto err = put(w_, key, value, &refused)) {
          if (!refused) return err;
          fail(fmt::format("key {}: {}", errors::Quote(key), err.Message()));
          continue;
        }
        ++result.Pairs;
        continue;
      }
      if (isInline) {
        fail(fmt::format("bucket {}: a bucket inside an inline bucket", errors::Quote(key)));
      } else if (value.size() < common::BucketHeaderSize) {
        fail(fmt::format("bucket {}: a value of {} bytes holds no bucket header",
                         errors::Quote(key), value.size()));
      } else if (w_.path().size() >= static_cast<std::size_t>(MaxSalvageDepth)) {
        fail(fmt::format("bucket {}: nested deeper than {} levels", errors::Quote(key),
                         MaxSalvageDepth));
      } else {
        stack_.push_back({Item::kLeave, 0, {}, {}});
        stack_.push_back({Item::kBucket, 0, key, value});
      }
    }
    // Nested buckets in key order: the first one pushed is read last.
    for (std::size_t a = children, b = stack_.size(); a + 2 < b; a += 2, b -= 2) {
      std::swap(stack_[a], stack_[b - 2]);
      std::swap(stack_[a + 1], stack_[b - 1]);
    }
    if (bad > 0) loss(id, bad, std::move(reason));
    return {};
  }

  // Enters the nested bucket `name` of the current bucket and reads its root.
  // REQUIRES: the kLeave item that closes it is on top of the stack.
  errors::Error bucket(std::string_view name, std::string_view value) {
    const common::InBucket header = common::InBucket::Read(value.data());
    bool refused = false;
    if (auto err = enter(w_, name, header.InSequence(), &refused)) {
      if (!refused) return err;
      stack_.pop_back();  // its kLeave: nothing was entered
      loss(header.RootPage(), -1, fmt::format("bucket {}: {}", errors::Quote(name), err.Message()));
      return {};
    }
    ++result.Buckets;
    if (!header.IsInline()) return page(header.RootPage());
    const std::size_t extent = value.size() - common::BucketHeaderSize;
    Page p(const_cast<char*>(value.data() + common::BucketHeaderSize));
    if (extent < common::PageHeaderSize || !p.IsLeafPage()) {
      loss(0, -1, extent < common::PageHeaderSize
                      ? fmt::format("inline bucket: a value of {} bytes holds no page", value.size())
                      : fmt::format("inline bucket: a {} page where a leaf belongs", p.Typ()));
      return {};
    }
    try {
      p.CheckExtent(extent);
    } catch (const errors::FatalError& e) {
      loss(0, -1, fmt::format("inline bucket: {}", e.what()));
      return {};
    }
    return leaf(p, 0, extent, true);
  }

  Tx& tx_;
  BoundedWriter& w_;
  const std::function<void(const SalvageLoss&)>& lost_;
  std::atomic<std::int64_t>* const pagesRead_;
  std::vector<bool> seen_;
  std::vector<Item> stack_;
};

}  // namespace

std::expected<SalvageResult, errors::Error> Salvage(DB& dst, DB& src, std::int64_t txMaxSize,
                                                    const std::function<void(const SalvageLoss&)>& lost,
                                                    std::atomic<std::int64_t>* pagesRead) {
  if (&dst == &src) {
    return std::unexpected(
        errors::Error::New("salvage: source and destination are the same database"));
  }
  auto rtx = src.Begin(false);
  if (!rtx) return std::unexpected(rtx.error());
  BoundedWriter w(dst, txMaxSize, "salvage");
  if (auto err = w.Begin()) return std::unexpected(err);
  Walk walk(**rtx, w, lost, pagesRead);
  if (auto err = walk.Run()) return std::unexpected(err);
  if (auto err = w.Commit()) return std::unexpected(err);
  (void)(*rtx)->Rollback();
  return walk.result;
}

}  // namespace tembra
