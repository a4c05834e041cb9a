// Buckets: opening nested buckets, the two write operations, the walk over
// nested buckets and the commit passes (rebalance, spill with the inline or
// paged choice, free, dereference).
#include "tembra/bucket.h"

#include <algorithm>
#include <cstring>

#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/logger.h"
#include "tembra/node.h"
#include "tembra/tx.h"

namespace tembra {

using common::Assert;
using common::Page;
using common::Panicf;
using common::Pgid;

namespace {

// Deepest tree a walk accepts before it takes the tree for a damaged one.
constexpr std::int64_t kMaxTreeDepth = 64;

std::string hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// The logger of an open transaction's database, or null when the transaction
// is closed or the logger discards everything (nothing is formatted then).
Logger* activeLogger(const Tx* tx) {
  if (tx == nullptr || internals(*tx).db() == nullptr) return nullptr;
  Logger* l = internals(*tx).db()->Logger();
  if (l == nullptr || l == getDiscardLogger()) return nullptr;
  return l;
}

bool isBucketFlag(std::uint32_t flags) { return (flags & common::BucketLeafFlag) != 0; }

}  // namespace

Bucket::Bucket(Tx* t) : tx(t) {
  if (tx != nullptr && tx->writable) {
    buckets.emplace();
    nodes.emplace();
  }
}

Bucket::~Bucket() = default;

// ---- Transaction services -----------------------------------------------------

std::size_t Bucket::pageSize() const { return static_cast<std::size_t>(tx->db->pageSize); }

Pgid Bucket::highWaterMark() const { return tx->meta->Pgid(); }

common::Txid Bucket::txid() const { return tx->meta->Txid(); }

void Bucket::freePage(Page p) {
  // The page came through Tx::page: it and its overflow run lie below the
  // high-water mark, which lies within the file. A run longer than its
  // elements need is what only damage to its overflow count makes, and
  // freeing it would hand live pages of other trees to later commits.
  if (p.Overflow() > 0 && (p.IsLeafPage() || p.IsBranchPage())) {
    const std::size_t ps = pageSize();
    std::size_t end = common::PageHeaderSize + std::size_t{p.Count()} * common::LeafPageElementSize;
    for (std::uint16_t i = 0; i < p.Count(); ++i) {
      const std::size_t at = common::PageHeaderSize + std::size_t{i} * common::LeafPageElementSize;
      if (p.IsLeafPage()) {
        const auto e = p.LeafPageElement(i);
        end = std::max(end, at + std::size_t{e.Pos()} + e.Ksize() + e.Vsize());
      } else {
        const auto e = p.BranchPageElement(i);
        end = std::max(end, at + std::size_t{e.Pos()} + e.Ksize());
      }
    }
    if (end <= std::size_t{p.Overflow()} * ps) {
      Panicf("page {}: its {} overflow pages are more than its {} bytes of elements need; not freed",
             p.Id(), p.Overflow(), end);
    }
  }
  tx->db->freelist->Free(txid(), p);
}

std::string_view Bucket::own(std::string_view bytes) { return tx->ownBytes(bytes); }

// ---- Lookups ------------------------------------------------------------------

tembra::Cursor Bucket::Cursor() {
  tx->stats.IncCursorCount(1);
  return tembra::Cursor(this);
}

std::pair<Page, tembra::node*> Bucket::pageNode(Pgid id) {
  if (InBucket.RootPage() == 0) {
    if (id != 0) {
      // Below a root that split while putting, nodes have unwritten ids.
      if (nodes && isUnwritten(id)) {
        if (auto it = nodes->find(id); it != nodes->end()) return {Page(), it->second};
      }
      Panicf("inline bucket non-zero page access(2): {} != 0", id);
    }
    if (rootNode != nullptr) return {Page(), rootNode};
    return {page, nullptr};
  }
  if (nodes) {
    if (auto it = nodes->find(id); it != nodes->end()) return {Page(), it->second};
  }
  return {tx->page(id), nullptr};
}

tembra::node* Bucket::appendLeaf(std::string_view key) const {
  tembra::node* leaf = lastPut_;
  if (leaf == nullptr || !leaf->isLeaf || leaf->inodes.empty()) return nullptr;
  if (leaf->inodes.back().CompareKey(key, common::KeyPrefix(key)) >= 0) return nullptr;
  // Every node on the way up is its parent's last child, and the top is the
  // root the cursor starts from: the descent of `key` ends in this leaf.
  const tembra::node* n = leaf;
  for (; n->parent != nullptr; n = n->parent) {
    const common::Inodes& up = n->parent->inodes;
    if (up.empty() || up.back().Pgid() != n->pgid) return nullptr;
  }
  return n == rootNode ? leaf : nullptr;
}

tembra::node* Bucket::newNode(bool isLeaf) {
  ownedNodes_.push_back(std::make_unique<tembra::node>(this));
  tembra::node* n = ownedNodes_.back().get();
  n->isLeaf = isLeaf;
  return n;
}

Pgid Bucket::newUnwrittenPgid() { return UnwrittenPgidBit | ++unwritten_; }

void Bucket::rootSplitWhilePutting() {
  page = Page();
  inlineValue_ = {};
}

tembra::node* Bucket::node(Pgid id, tembra::node* parent) {
  Assert(nodes.has_value(), "nodes map expected");
  if (auto it = nodes->find(id); it != nodes->end()) return it->second;
  Assert(!isUnwritten(id), "node {:x} not cached", id);

  tembra::node* n = newNode(false);
  n->parent = parent;
  if (parent == nullptr) {
    rootNode = n;
  } else {
    parent->children.push_back(n);
  }

  Page p = page;
  if (p) {
    common::Verify([&] { Assert(id == 0, "The page ID ({}) isn't 0 for an inline bucket", id); });
  } else {
    p = tx->page(id);
  }

  n->read(p);
  (*nodes)[id] = n;
  tx->stats.IncNodeCount(1);
  return n;
}

std::unique_ptr<tembra::Bucket> Bucket::openBucket(std::string_view value) {
  auto child = std::make_unique<tembra::Bucket>(tx);
  child->depth = depth + 1;
  // Headers and page images are read through memcpy, so no aligned copy of the
  // value is needed.
  if (value.size() < common::BucketHeaderSize) {
    Panicf("bucket value too short: {} bytes", value.size());
  }
  child->InBucket = common::InBucket::Read(value.data());
  if (child->depth > MaxBucketDepth) {
    Panicf("bucket with root page {}: {}", child->InBucket.RootPage(), errors::ErrNestingTooDeep);
  }
  if (child->InBucket.RootPage() == 0) {
    if (value.size() < common::BucketHeaderSize + common::PageHeaderSize) {
      Panicf("inline bucket value too short: {} bytes", value.size());
    }
    child->inlineValue_ = value;
    child->page = Page(const_cast<char*>(value.data() + common::BucketHeaderSize));
    // The image comes from the file: a leaf whose element headers fit the value.
    if (!child->page.IsLeafPage()) {
      Panicf("inline bucket page: unexpected type {} (flags {:x})", child->page.Typ(),
             child->page.Flags());
    }
    child->page.CheckExtent(value.size() - common::BucketHeaderSize);
  }
  return child;
}

std::size_t Bucket::pageExtent(Page p) const {
  if (p == page && inlineValue_.size() >= common::BucketHeaderSize) {
    return inlineValue_.size() - common::BucketHeaderSize;
  }
  return (std::size_t{p.Overflow()} + 1) * pageSize();
}

tembra::Bucket* Bucket::GetBucket(std::string_view name) {
  if (tx == nullptr || tx->db == nullptr) return nullptr;
  if (buckets) {
    if (auto it = buckets->find(name); it != buckets->end()) return it->second.get();
  }

  tembra::Cursor c = Cursor();
  const auto kv = c.seek(name);
  if (kv.key != name || !isBucketFlag(kv.flags)) return nullptr;

  std::unique_ptr<tembra::Bucket> child = openBucket(kv.value);
  tembra::Bucket* raw = child.get();
  if (buckets) {
    buckets->emplace(std::string(name), std::move(child));
  } else {
    opened_.push_back(std::move(child));
  }
  return raw;
}

std::optional<std::string_view> Bucket::Get(std::string_view key) {
  if (tx == nullptr || tx->db == nullptr) return std::nullopt;
  tx->stats.IncCursorCount(1);
  const auto kv = tembra::Cursor::lookup(this, key);
  if (kv.key.data() == nullptr || isBucketFlag(kv.flags)) return std::nullopt;
  return kv.value;
}

// ---- Writes -------------------------------------------------------------------

std::expected<tembra::Bucket*, errors::Error> Bucket::createBucket(std::string_view name,
                                                                  bool mayExist) {
  if (tx->db == nullptr) return std::unexpected(errors::ErrTxClosed);
  if (!tx->writable) return std::unexpected(errors::ErrTxNotWritable);
  if (name.empty()) return std::unexpected(errors::ErrBucketNameRequired);
  if (deleted_) return std::unexpected(errors::ErrBucketNotFound);

  if (auto it = buckets->find(name); it != buckets->end()) {
    if (!mayExist) return std::unexpected(errors::ErrBucketExists);
    return it->second.get();
  }

  tembra::Cursor c = Cursor();
  const auto kv = c.seek(name);
  if (kv.key.data() != nullptr && kv.key == name) {
    if (!isBucketFlag(kv.flags)) return std::unexpected(errors::ErrIncompatibleValue);
    if (!mayExist) return std::unexpected(errors::ErrBucketExists);
    return GetBucket(name);
  }

  if (depth >= MaxBucketDepth) return std::unexpected(errors::ErrNestingTooDeep);
  // A new bucket: an empty inline bucket, header zero and an empty leaf.
  char empty[common::BucketHeaderSize + common::PageHeaderSize] = {};
  Page(empty + common::BucketHeaderSize).SetFlags(common::LeafPageFlag);
  const std::string_view value = own(std::string_view(empty, sizeof empty));
  const std::string_view k = own(name);
  tembra::node* leaf = c.node();
  leaf->put(k, k, value, 0, common::BucketLeafFlag);
  leaf->boundWhilePutting();
  changes++;

  // From now on this bucket is reached through its materialised root node.
  page = Page();
  inlineValue_ = {};

  return GetBucket(k);
}

std::expected<tembra::Bucket*, errors::Error> Bucket::CreateBucketIfNotExists(
    std::string_view name) {
  Logger* log = activeLogger(tx);
  if (log != nullptr) log->Debugf("Creating bucket if not exist {}", common::Quote(name));
  auto result = createBucket(name, true);
  if (log != nullptr) {
    if (result) {
      log->Debugf("Creating bucket if not exist {} successfully", common::Quote(name));
    } else {
      log->Errorf("Creating bucket if not exist {} failed: {}", common::Quote(name), result.error());
    }
  }
  return result;
}

std::expected<tembra::Bucket*, errors::Error> Bucket::CreateBucket(std::string_view name) {
  Logger* log = activeLogger(tx);
  if (log != nullptr) log->Debugf("Creating bucket {}", common::Quote(name));
  auto result = createBucket(name, false);
  if (log != nullptr) {
    if (result) {
      log->Debugf("Creating bucket {} successfully", common::Quote(name));
    } else {
      log->Errorf("Creating bucket {} failed: {}", common::Quote(name), result.error());
    }
  }
  return result;
}

errors::Error Bucket::Put(std::string_view key, std::string_view value) {
  Logger* log = activeLogger(tx);
  if (log != nullptr) log->Debugf("Putting key {}", common::Quote(key));

  auto run = [&]() -> errors::Error {
    if (tx->db == nullptr) return errors::ErrTxClosed;
    if (!tx->writable) return errors::ErrTxNotWritable;
    if (deleted_) return errors::ErrBucketNotFound;
    if (key.empty()) return errors::ErrKeyRequired;
    if (key.size() > MaxKeySize) return errors::ErrKeyTooLarge;
    if (value.size() > MaxValueSize) return errors::ErrValueTooLarge;

    // A key above every other (a load in key order) goes to the end of the
    // last leaf without a descent; it replaces nothing.
    tembra::node* leaf = appendLeaf(key);
    if (leaf != nullptr) {
      tx->stats.IncCursorCount(1);
    } else {
      tembra::Cursor c = Cursor();
      const auto kv = c.seek(key);
      if (isBucketFlag(kv.flags) && kv.key == key) return errors::ErrIncompatibleValue;
      leaf = c.node();
      // Past the end of its leaf: the next key of a load in key order may be
      // appended there.
      lastPut_ = kv.key.data() == nullptr ? leaf : nullptr;
    }

    // Both are copied: the caller's bytes may go away once Put returns.
    const auto [k, v] = tx->ownBytes(key, value);
    leaf->put(k, k, v, 0, 0);
    leaf->boundWhilePutting();
    changes++;
    return {};
  };

  errors::Error err = run();
  if (log != nullptr) {
    if (err) {
      log->Errorf("Putting key {} failed: {}", common::Quote(key), err);
    } else {
      log->Debugf("Putting key {} successfully", common::Quote(key));
    }
  }
  return err;
}

errors::Error Bucket::Delete(std::string_view key) {
  Logger* log = activeLogger(tx);
  if (log != nullptr) log->Debugf("Deleting key {}", common::Quote(key));

  auto run = [&]() -> errors::Error {
    if (tx->db == nullptr) return errors::ErrTxClosed;
    if (!tx->writable) return errors::ErrTxNotWritable;
    if (deleted_) return errors::ErrBucketNotFound;

    tembra::Cursor c = Cursor();
    const auto kv = c.seek(key);
    if (kv.key.data() == nullptr || kv.key != key) return {};
    if (isBucketFlag(kv.flags)) return errors::ErrIncompatibleValue;
    // The leaf is marked unbalanced; commit's rebalance merges it when small.
    c.node()->del(key);
    changes++;
    return {};
  };

  errors::Error err = run();
  if (log != nullptr) {
    if (err) {
      log->Errorf("Deleting key {} failed: {}", common::Quote(key), err);
    } else {
      log->Debugf("Deleting key {} successfully", common::Quote(key));
    }
  }
  return err;
}

errors::Error Bucket::DeleteBucket(std::string_view name) {
  Logger* log = activeLogger(tx);
  if (log != nullptr) log->Debugf("Deleting bucket {}", common::Quote(name));

  auto run = [&]() -> errors::Error {
    if (tx->db == nullptr) return errors::ErrTxClosed;
    if (!tx->writable) return errors::ErrTxNotWritable;
    if (deleted_) return errors::ErrBucketNotFound;

    const std::string n(name);
    {
      tembra::Cursor c = Cursor();
      const auto kv = c.seek(n);
      if (kv.key.data() == nullptr || kv.key != n) return errors::ErrBucketNotFound;
      if (!isBucketFlag(kv.flags)) return errors::ErrIncompatibleValue;
    }

    tembra::Bucket* child = GetBucket(n);
    Assert(child != nullptr, "nested bucket listed but not opened");
    child->freeAll();
    // The removed bucket leaves the cache (so commit neither rebalances nor
    // spills it) but stays alive for the pointers handed out.
    auto it = buckets->find(n);
    opened_.push_back(std::move(it->second));
    buckets->erase(it);

    tembra::Cursor c = Cursor();
    c.seek(n);
    c.node()->del(n);
    changes++;
    return {};
  };

  errors::Error err = run();
  if (log != nullptr) {
    if (err) {
      log->Errorf("Deleting bucket {} failed: {}", common::Quote(name), err);
    } else {
      log->Debugf("Deleting bucket {} successfully", common::Quote(name));
    }
  }
  return err;
}

errors::Error Bucket::ForEach(
    const std::function<errors::Error(std::string_view key, std::optional<std::string_view> value)>&
        fn) {
  if (tx == nullptr || tx->db == nullptr) return errors::ErrTxClosed;
  tembra::Cursor c = Cursor();
  for (auto kv = c.first(); kv.key.data() != nullptr;) {
    std::optional<std::string_view> value;
    if (!isBucketFlag(kv.flags)) value = kv.value;
    const std::uint64_t seen = changes;
    if (errors::Error err = fn(kv.key, value)) return err;
    kv = c.nextFrom(kv.key, seen);
  }
  return {};
}

bool Bucket::Writable() const { return tx != nullptr && tx->writable; }

// ---- Sequence -----------------------------------------------------------------

std::uint64_t Bucket::Sequence() const { return InBucket.InSequence(); }

errors::Error Bucket::SetSequence(std::uint64_t v) {
  if (tx == nullptr || tx->db == nullptr) return errors::ErrTxClosed;
  if (!tx->writable) return errors::ErrTxNotWritable;
  if (deleted_) return errors::ErrBucketNotFound;
  // Commit writes a bucket's header back only when its root is materialised.
  if (rootNode == nullptr) node(InBucket.RootPage(), nullptr);
  InBucket.SetInSequence(v);
  return {};
}

std::expected<std::uint64_t, errors::Error> Bucket::NextSequence() {
  if (tx == nullptr || tx->db == nullptr) return std::unexpected(errors::ErrTxClosed);
  if (!tx->writable) return std::unexpected(errors::ErrTxNotWritable);
  if (deleted_) return std::unexpected(errors::ErrBucketNotFound);
  if (rootNode == nullptr) node(InBucket.RootPage(), nullptr);
  InBucket.IncSequence();
  return InBucket.InSequence();
}

// ---- Statistics ---------------------------------------------------------------

void BucketStats::Add(const BucketStats& o) {
  BranchPageN += o.BranchPageN;
  BranchOverflowN += o.BranchOverflowN;
  LeafPageN += o.LeafPageN;
  LeafOverflowN += o.LeafOverflowN;
  KeyN += o.KeyN;
  if (o.Depth > Depth) Depth = o.Depth;
  BranchAlloc += o.BranchAlloc;
  BranchInuse += o.BranchInuse;
  LeafAlloc += o.LeafAlloc;
  LeafInuse += o.LeafInuse;
  BucketN += o.BucketN;
  InlineBucketN += o.InlineBucketN;
  InlineBucketInuse += o.InlineBucketInuse;
}

BucketStats Bucket::Stats() {
  if (tx == nullptr || tx->db == nullptr) return {};
  std::vector<Pgid> roots;
  std::unordered_set<Pgid> seen;
  return statsOf(roots, seen);
}

BucketStats Bucket::statsOf(std::vector<Pgid>& roots, std::unordered_set<Pgid>& seen) {
  // A damaged file could list a bucket inside itself: its root page would come
  // round again on the path of nested buckets.
  const Pgid root = InBucket.RootPage();
  if (root != 0) {
    if (std::find(roots.begin(), roots.end(), root) != roots.end()) {
      Panicf("page {}: bucket nested in itself (buckets: {})", root, common::VList(roots));
    }
    roots.push_back(root);
  }
  BucketStats s;
  const auto ps = static_cast<std::int64_t>(pageSize());
  const bool isInline = InBucket.RootPage() == 0;
  s.BucketN = 1;
  if (isInline) s.InlineBucketN = 1;

  // One page or node: its kind, its bytes in use and its page run.
  auto count = [&](bool leaf, std::int64_t inuse, std::int64_t overflow) {
    if (leaf && isInline) {
      s.InlineBucketInuse += inuse;
    } else if (leaf) {
      s.LeafPageN++;
      s.LeafOverflowN += overflow;
      s.LeafAlloc += (overflow + 1) * ps;
      s.LeafInuse += inuse;
    } else {
      s.BranchPageN++;
      s.BranchOverflowN += overflow;
      s.BranchAlloc += (overflow + 1) * ps;
      s.BranchInuse += inuse;
    }
  };

  // Nested buckets met in the leaves: name and stored value.
  std::vector<std::pair<std::string_view, std::string_view>> nested;
  std::function<void(Pgid, std::int64_t)> walk = [&](Pgid id, std::int64_t depth) {
    // No legitimate tree comes near this depth; a deeper one follows a cycle.
    if (depth > kMaxTreeDepth) Panicf("page {}: tree deeper than {} levels", id, kMaxTreeDepth);
    if (depth > s.Depth) s.Depth = depth;
    // The walk enters no page twice: a page reached again is damage (a
    // subtree shared by two parents), and walking it again could multiply
    // the walk beyond the file's size.
    if (!isInline && !isUnwritten(id) && !seen.insert(id).second) {
      Panicf("page {}: multiple references (buckets: {})", id, common::VList(roots));
    }
    auto [p, n] = pageNode(id);
    if (n != nullptr) {
      const auto size = static_cast<std::int64_t>(n->size());
      count(n->isLeaf, size, (size + ps - 1) / ps - 1);
      for (const common::Inode& in : n->inodes) {
        if (!n->isLeaf) {
          walk(in.Pgid(), depth + 1);
        } else if (isBucketFlag(in.Flags())) {
          nested.emplace_back(in.Key(), in.Value());
        }
      }
      if (n->isLeaf) s.KeyN += static_cast<std::int64_t>(n->inodes.size());
      return;
    }
    if (!p.IsBranchPage() && !p.IsLeafPage()) {
      Panicf("invalid page type: {}: {:x}", p.Id(), p.Flags());
    }
    const bool leaf = p.IsLeafPage();
    const std::uint16_t cnt = p.Count();
    const std::size_t extent = pageExtent(p);
    p.CheckExtent(extent);
    std::int64_t inuse = common::PageHeaderSize;
    for (std::uint16_t i = 0; i < cnt; ++i) {
      if (leaf) {
        p.CheckLeafElement(i, extent);
        const auto e = p.LeafPageElement(i);
        inuse += common::LeafPageElementSize + e.Key().size() + e.Value().size();
        if (isBucketFlag(e.Flags())) nested.emplace_back(e.Key(), e.Value());
      } else {
        p.CheckBranchElement(i, extent);
        inuse += common::BranchPageElementSize + p.BranchPageElement(i).Key().size();
      }
    }
    count(leaf, inuse, isInline ? 0 : p.Overflow());
    if (leaf) {
      s.KeyN += cnt;
    } else {
      for (std::uint16_t i = 0; i < cnt; ++i) walk(p.BranchPageElement(i).Pgid(), depth + 1);
    }
  };
  walk(InBucket.RootPage(), 1);

  for (const auto& [name, value] : nested) {
    // A nested bucket this transaction opened may hold changes: use that one.
    if (buckets) {
      if (auto it = buckets->find(name); it != buckets->end()) {
        s.Add(it->second->statsOf(roots, seen));
        continue;
      }
    }
    s.Add(openBucket(value)->statsOf(roots, seen));
  }
  if (root != 0) roots.pop_back();
  return s;
}

errors::Error Bucket::ForEachBucket(const std::function<errors::Error(std::string_view name)>& fn) {
  if (tx == nullptr || tx->db == nullptr) return errors::ErrTxClosed;
  tembra::Cursor c = Cursor();
  for (auto kv = c.first(); kv.key.data() != nullptr;) {
    const std::uint64_t seen = changes;
    if (isBucketFlag(kv.flags)) {
      if (errors::Error err = fn(kv.key)) return err;
    }
    kv = c.nextFrom(kv.key, seen);
  }
  return {};
}

std::string Bucket::String() const { return InBucket.String(); }

// ---- Commit passes ----------------------------------------------------------

void Bucket::forEachPageNode(const std::function<void(Page, tembra::node*, int)>& fn) {
  if (page) {
    fn(page, nullptr, 0);
    return;
  }
  std::function<void(Pgid, int)> walk = [&](Pgid id, int depth) {
    // No legitimate tree comes near this depth; a deeper one is a chain or a
    // cycle of a damaged file (a page met twice is refused by the free list).
    if (depth > kMaxTreeDepth) Panicf("page {}: tree deeper than {} levels", id, kMaxTreeDepth);
    auto [p, n] = pageNode(id);
    fn(p, n, depth);
    if (p) {
      if (p.IsBranchPage()) {
        for (std::uint16_t i = 0; i < p.Count(); ++i)
          walk(p.BranchPageElement(i).Pgid(), depth + 1);
      }
    } else if (!n->isLeaf) {
      for (const common::Inode& in : n->inodes) walk(in.Pgid(), depth + 1);
    }
  };
  walk(InBucket.RootPage(), 0);
}

void Bucket::free() {
  if (InBucket.RootPage() == 0) return;
  // The walk hands over each element of the tree as its page or as its node.
  forEachPageNode([&](Page p, tembra::node* n, int) {
    if (p) {
      freePage(p);
    } else if (n != nullptr) {
      n->free();
    } else {
      Panicf("free: tree element without page or node");
    }
  });
  InBucket.SetRootPage(0);
}

std::size_t Bucket::maxInlineBucketSize() const { return pageSize() / 4; }

bool Bucket::inlineable() const {
  const tembra::node* n = rootNode;
  if (n == nullptr || !n->isLeaf) return false;
  std::size_t size = common::PageHeaderSize;
  const std::size_t max = maxInlineBucketSize();
  // The inline image is one page: its header counts the elements in 16 bits.
  if (n->inodes.size() > MaxElementsPerPage) return false;
  for (const common::Inode& in : n->inodes) {
    size += tembra::node::pageElementSize() + in.Key().size() + in.Value().size();
    if (isBucketFlag(in.Flags())) return false;
    if (size > max) return false;
  }
  return true;
}

std::string_view Bucket::write() {
  Assert(rootNode != nullptr, "inline write of a bucket without a root node");
  std::string buf(common::BucketHeaderSize + rootNode->size(), '\0');
  InBucket.Write(buf.data());
  rootNode->write(Page(buf.data() + common::BucketHeaderSize));
  return own(buf);
}

errors::Error Bucket::spill() {
  if (buckets) {
    for (auto& [name, child] : *buckets) {
      std::string_view value;
      if (child->inlineable()) {
        child->free();
        value = child->write();
      } else {
        if (errors::Error err = child->spill()) return err;
      }

      // Nothing of the child was materialised: its stored value stands.
      if (child->rootNode == nullptr) continue;
      if (value.data() == nullptr) {
        char header[common::BucketHeaderSize];
        child->InBucket.Write(header);
        value = own(std::string_view(header, sizeof header));
      }

      tembra::Cursor c = Cursor();
      const auto kv = c.seek(name);
      if (kv.key != std::string_view(name)) {
        Panicf("misplaced bucket header: {} -> {}", hex(name), hex(kv.key));
      }
      if (!isBucketFlag(kv.flags)) Panicf("unexpected bucket header flag: {:x}", kv.flags);
      // The map's key lives as long as this bucket, so the node may view it.
      c.node()->put(name, name, value, 0, common::BucketLeafFlag);
    }
  }

  if (rootNode == nullptr) return {};

  if (errors::Error err = rootNode->spill()) return err;
  rootNode = rootNode->root();

  const Pgid mark = highWaterMark();
  if (rootNode->pgid >= mark) {
    Panicf("pgid ({}) above high water mark ({})", rootNode->pgid, mark);
  }
  InBucket.SetRootPage(rootNode->pgid);
  // An inline bucket that moved to pages no longer has an inline page.
  page = Page();
  inlineValue_ = {};
  return {};
}

void Bucket::rebalance() {
  if (nodes) {
    // The pass tolerates the cache changing: nodes that leave it before they
    // are reached are skipped, nodes added meanwhile are not visited.
    std::vector<Pgid> ids;
    ids.reserve(nodes->size());
    for (const auto& [id, n] : *nodes) ids.push_back(id);
    for (Pgid id : ids) {
      if (auto it = nodes->find(id); it != nodes->end()) it->second->rebalance();
    }
  }
  if (buckets) {
    for (auto& [name, child] : *buckets) child->rebalance();
  }
}

void Bucket::freeAll(std::vector<Pgid>* ancestors) {
  std::vector<Pgid> path;
  if (ancestors == nullptr) ancestors = &path;
  const Pgid root = InBucket.RootPage();
  if (root != 0) {
    if (std::find(ancestors->begin(), ancestors->end(), root) != ancestors->end()) {
      Panicf("page {}: bucket nested in itself (buckets: {})", root, common::VList(*ancestors));
    }
    ancestors->push_back(root);
  }
  // Nested buckets first. Their names are collected before anything changes.
  std::vector<std::string> names;
  {
    tembra::Cursor c = Cursor();
    for (auto kv = c.first(); kv.key.data() != nullptr; kv = c.next()) {
      if (isBucketFlag(kv.flags)) names.emplace_back(kv.key);
    }
  }
  for (const std::string& name : names) {
    if (tembra::Bucket* child = GetBucket(name)) child->freeAll(ancestors);
  }
  if (root != 0) ancestors->pop_back();

  // Without its nodes the walk meets the stored pages, each exactly once.
  if (nodes) nodes->clear();
  rootNode = nullptr;
  free();

  // What is left is an empty inline bucket that no parent lists.
  char empty[common::BucketHeaderSize + common::PageHeaderSize] = {};
  Page(empty + common::BucketHeaderSize).SetFlags(common::LeafPageFlag);
  inlineValue_ = own(std::string_view(empty, sizeof empty));
  page = Page(const_cast<char*>(inlineValue_.data() + common::BucketHeaderSize));
  InBucket = common::InBucket();
  if (buckets) {
    for (auto& [name, child] : *buckets) opened_.push_back(std::move(child));
    buckets->clear();
  }
  changes++;
  deleted_ = true;
}

void Bucket::dereference() {
  if (rootNode != nullptr && nodesViewMapping) {
    rootNode->root()->dereference();
    nodesViewMapping = false;
  }
  // An inline page that still views the old mapping moves to the arena too.
  if (page && inlineValue_.data() != nullptr) {
    inlineValue_ = own(inlineValue_);
    page = Page(const_cast<char*>(inlineValue_.data() + common::BucketHeaderSize));
  }
  if (buckets) {
    for (auto& [name, child] : *buckets) child->dereference();
  }
}

}  // namespace tembra
