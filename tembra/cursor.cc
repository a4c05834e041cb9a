// Cursor descent, leaf positioning and the walk through a bucket's leaves.
#include "tembra/cursor.h"

#include <string>
#include <unordered_set>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/verify.h"
#include "tembra/node.h"
#include "tembra/tx.h"

namespace tembra {

using common::Assert;
using common::CompareKeys;
using common::Page;
using common::Panicf;
using common::Pgid;

bool elemRef::isLeaf() const {
  if (node != nullptr) return node->isLeaf;
  return page.IsLeafPage();
}

int elemRef::count() const {
  if (node != nullptr) return static_cast<int>(node->inodes.size());
  return page.Count();
}

namespace {

// No legitimate tree comes near this depth; a deeper descent follows a cycle
// of a damaged file.
constexpr std::size_t kMaxDepth = 64;

// The child page id behind the current element of a branch level.
Pgid childPgid(const elemRef& ref) {
  if (ref.node != nullptr) return ref.node->inodes[static_cast<std::size_t>(ref.index)].Pgid();
  return ref.page.BranchPageElement(static_cast<std::uint16_t>(ref.index)).Pgid();
}

// A level resolved from a page id, `depth` levels below the bucket's root; a
// page must be a branch or a leaf, and a branch must have an element to
// descend through. `known`, when given, is the node cached under `id` (the
// caller checked it), so the cache is not searched.
// `seen`, when given, records the pages of the walk (Cursor::RecordPages).
elemRef resolve(Bucket* b, Pgid id, std::size_t depth, tembra::node* known = nullptr,
                std::unordered_set<Pgid>* seen = nullptr) {
  if (depth >= kMaxDepth) Panicf("page {}: tree deeper than {} levels", id, kMaxDepth);
  auto [p, n] =
      known != nullptr ? std::pair<Page, tembra::node*>{Page(), known} : internals(*b).pageNode(id);
  if (seen != nullptr && p && b->RootPage() != 0) [[unlikely]] {
    if (!seen->insert(id).second) {
      Panicf("page {}: multiple references: the walk entered it before", id);
    }
  }
  if (p && !p.IsBranchPage() && !p.IsLeafPage()) {
    Panicf("invalid page type: {}: {:x}", p.Id(), p.Flags());
  }
  elemRef ref{p, n, 0};
  if (!ref.isLeaf() && ref.count() == 0) Panicf("empty branch page: {}", p ? p.Id() : n->pgid);
  return ref;
}

// The cache lines of a page that prefetchMapped starts loading.
constexpr std::uintptr_t kPrefetchLines = 8;

// Starts the loads of the first kPrefetchLines cache lines of page `id` of
// the mapping, before the page is resolved and checked: a hint, no access.
void prefetchMapped(const Bucket* b, Pgid id) {
  const DB* db = internals(*internals(*b).tx()).db();
  if (b->RootPage() == 0 || db == nullptr) return;
  // Integer arithmetic: the id is not yet checked, and a prefetch of an
  // address outside the mapping is dropped without a fault.
  const auto at =
      reinterpret_cast<std::uintptr_t>(internals(*db).data()) +
      static_cast<std::uintptr_t>(id) * static_cast<std::uintptr_t>(internals(*db).pageSize());
  for (std::uintptr_t line = 0; line < kPrefetchLines; ++line) {
    __builtin_prefetch(reinterpret_cast<const char*>(at + line * 64));
  }
}

// The element of branch page `p` to descend through for `key`: the last one
// whose key is at most `key` (the first when all are above it).
std::size_t branchIndex(Page p, std::string_view key, std::size_t extent) {
  bool exact = false;
  const std::size_t i = p.LowerBound<false>(key, extent, &exact);
  return !exact && i > 0 ? i - 1 : i;
}

}  // namespace

void Cursor::prefetchPage(Pgid id) const { prefetchMapped(bucket, id); }

Cursor::KV Cursor::lookup(Bucket* b, std::string_view key) {
  if (b->rootNode != nullptr || (b->nodes && !b->nodes->empty())) {
    Cursor c(b);
    const KV kv = c.seek(key);
    if (kv.key.data() == nullptr || kv.key != key) return {};
    return kv;
  }
  // The levels a seek would push, each resolved and checked as `resolve` does
  // and searched as searchPage and nsearch do.
  Pgid id = b->RootPage();
  for (std::size_t depth = 0;; ++depth) {
    prefetchMapped(b, id);
    const Page p = resolve(b, id, depth).page;
    const std::size_t extent = b->pageExtent(p);
    if (p.IsLeafPage()) {
      bool exact = false;
      const std::size_t i = p.LowerBound<true>(key, extent, &exact);
      if (!exact) return {};
      p.CheckLeafElement(static_cast<std::uint16_t>(i), extent);
      const auto e = p.LeafPageElement(static_cast<std::uint16_t>(i));
      return {e.Key(), e.Value(), e.Flags()};
    }
    id = p.BranchPageElement(static_cast<std::uint16_t>(branchIndex(p, key, extent))).Pgid();
  }
}

Cursor::KV Cursor::seek(std::string_view key) {
  stack.clear();
  search(key, bucket->RootPage());
  return keyValue();
}

void Cursor::search(std::string_view key, Pgid pgid, tembra::node* known) {
  if (known == nullptr) prefetchPage(pgid);
  stack.push_back(resolve(bucket, pgid, stack.size(), known, seenPages_));
  const elemRef& ref = stack.back();
  if (ref.isLeaf()) {
    nsearch(key);
  } else if (ref.node != nullptr) {
    searchNode(key, ref.node);
  } else {
    searchPage(key, ref.page);
  }
}

void Cursor::searchNode(std::string_view key, tembra::node* n) {
  bool exact = false;
  std::size_t i = n->lowerBound(key, &exact);
  if (!exact && i > 0) --i;
  stack.back().index = static_cast<std::int64_t>(i);
  const Pgid id = n->inodes[i].Pgid();
  // The child an earlier descent met, while it is still this element's child,
  // is the node the bucket's node cache holds for it.
  auto* known = static_cast<tembra::node*>(n->inodes[i].Child());
  if (known != nullptr && (known->parent != n || known->pgid != id)) known = nullptr;
  const std::size_t level = stack.size();
  search(key, id, known);
  if (tembra::node* met = stack[level].node; known == nullptr && met != nullptr && met->parent == n) {
    n->inodes[i].SetChild(met);
  }
}

void Cursor::searchPage(std::string_view key, Page p) {
  const std::size_t i = branchIndex(p, key, bucket->pageExtent(p));
  stack.back().index = static_cast<std::int64_t>(i);
  search(key, p.BranchPageElement(static_cast<std::uint16_t>(i)).Pgid());
}

void Cursor::nsearch(std::string_view key) {
  elemRef& ref = stack.back();
  if (ref.node == nullptr) {
    bool exact = false;
    ref.index = static_cast<std::int64_t>(
        ref.page.LowerBound<true>(key, bucket->pageExtent(ref.page), &exact));
    return;
  }
  ref.index = static_cast<std::int64_t>(ref.node->lowerBound(key));
}

Cursor::KV Cursor::keyValue() const {
  if (stack.empty()) return {};
  const elemRef& ref = stack.back();
  if (ref.count() == 0 || ref.index < 0 || ref.index >= ref.count()) return {};
  if (ref.node != nullptr) {
    const common::Inode& in = ref.node->inodes[static_cast<std::size_t>(ref.index)];
    return {in.Key(), in.Value(), in.Flags()};
  }
  const auto i = static_cast<std::uint16_t>(ref.index);
  ref.page.CheckLeafElement(i, bucket->pageExtent(ref.page));
  const auto e = ref.page.LeafPageElement(i);
  return {e.Key(), e.Value(), e.Flags()};
}

Cursor::KV Cursor::first() {
  stack.clear();
  stack.push_back(resolve(bucket, bucket->RootPage(), 0, nullptr, seenPages_));
  goToFirstElementOnTheStack();
  if (stack.back().count() == 0) next();
  return keyValue();
}

Cursor::KV Cursor::last() {
  stack.clear();
  elemRef ref = resolve(bucket, bucket->RootPage(), 0, nullptr, seenPages_);
  ref.index = ref.count() - 1;
  stack.push_back(ref);
  goToLastElementOnTheStack();
  if (stack.back().count() == 0) prev();
  return keyValue();
}

void Cursor::goToFirstElementOnTheStack() {
  while (!stack.back().isLeaf()) {
    const Pgid id = childPgid(stack.back());
    stack.push_back(resolve(bucket, id, stack.size(), nullptr, seenPages_));
  }
}

void Cursor::goToLastElementOnTheStack() {
  while (!stack.back().isLeaf()) {
    const Pgid id = childPgid(stack.back());
    elemRef ref = resolve(bucket, id, stack.size(), nullptr, seenPages_);
    ref.index = ref.count() - 1;
    stack.push_back(ref);
  }
}

std::string_view Cursor::leafKey(const elemRef& ref, int i) const {
  if (ref.node != nullptr) return ref.node->inodes[static_cast<std::size_t>(i)].Key();
  const auto at = static_cast<std::uint16_t>(i);
  ref.page.CheckLeafElement(at, bucket->pageExtent(ref.page));
  return ref.page.LeafPageElement(at).Key();
}

std::uint64_t Cursor::leafCrossingBound() const {
  // Each leaf of a sound tree is a page of the file or a node of the bucket.
  const Tx* t = bucket->tx;
  std::uint64_t bound = t != nullptr && t->meta ? t->meta->Pgid() : 0;
  if (bucket->nodes) bound += bucket->nodes->size();
  return bound + 1;
}

void Cursor::crossedOutOfOrder(std::string_view key, std::string_view before) const {
  const elemRef& top = stack.back();
  Panicf("page {}: multiple references or keys out of order: its key {} does not follow {}",
         top.node != nullptr ? top.node->pgid : top.page.Id(), common::Quote(key),
         common::Quote(before));
}

Cursor::KV Cursor::next() {
  // Keys rise from leaf to leaf in a sound tree: a leaf whose first key does
  // not lie above the last key of the leaf before it is one reached a second
  // time (a page shared by two parents) or out of order, and the walk stops
  // there rather than going through the same pages again, as often as a
  // damaged file's paths allow. Empty leaves passed over count against the
  // leaves the tree can have.
  std::string_view before;
  bool crossed = false, haveBefore = false;
  std::uint64_t crossings = 0;
  while (true) {
    // The deepest level that has an element after the current one.
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(stack.size()) - 1;
    for (; i >= 0; --i) {
      const elemRef& ref = stack[static_cast<std::size_t>(i)];
      if (ref.index < ref.count() - 1) break;
    }
    if (i < 0) return {};

    const bool withinLeaf = static_cast<std::size_t>(i) + 1 == stack.size();
    if (!withinLeaf && !crossed) {
      const elemRef& leaf = stack.back();
      crossed = true;
      if (leaf.isLeaf() && leaf.count() > 0) {
        before = leafKey(leaf, leaf.count() - 1);
        haveBefore = true;
      }
    }
    stack[static_cast<std::size_t>(i)].index++;
    stack.resize(static_cast<std::size_t>(i) + 1);
    if (withinLeaf) return keyValue();
    goToFirstElementOnTheStack();
    if (++crossings > leafCrossingBound()) [[unlikely]] {
      Panicf("page {}: multiple references: the walk passed more empty leaves than the file has "
             "pages",
             stack.back().node != nullptr ? stack.back().node->pgid : stack.back().page.Id());
    }
    // Empty leaves are passed over.
    if (stack.back().count() == 0) continue;
    if (haveBefore) {
      const std::string_view first = leafKey(stack.back(), 0);
      if (CompareKeys(first, before) <= 0) [[unlikely]] crossedOutOfOrder(first, before);
    }
    return keyValue();
  }
}

Cursor::KV Cursor::prev() {
  // As next, the other way: keys fall from leaf to leaf.
  std::string_view after;
  bool crossed = false, haveAfter = false;
  std::uint64_t crossings = 0;
  while (true) {
    // The deepest level that has an element before the current one.
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(stack.size()) - 1;
    for (; i >= 0; --i) {
      if (stack[static_cast<std::size_t>(i)].index > 0) break;
    }
    if (i < 0) return {};

    const bool withinLeaf = static_cast<std::size_t>(i) + 1 == stack.size();
    if (!withinLeaf && !crossed) {
      const elemRef& leaf = stack.back();
      crossed = true;
      if (leaf.isLeaf() && leaf.count() > 0) {
        after = leafKey(leaf, 0);
        haveAfter = true;
      }
    }
    elemRef& ref = stack[static_cast<std::size_t>(i)];
    // A leaf position past its end (after seek) steps to the last element.
    if (ref.index > ref.count()) ref.index = ref.count();
    ref.index--;
    stack.resize(static_cast<std::size_t>(i) + 1);
    if (withinLeaf) return keyValue();
    goToLastElementOnTheStack();
    if (++crossings > leafCrossingBound()) [[unlikely]] {
      Panicf("page {}: multiple references: the walk passed more empty leaves than the file has "
             "pages",
             stack.back().node != nullptr ? stack.back().node->pgid : stack.back().page.Id());
    }
    if (stack.back().count() == 0) continue;
    if (haveAfter) {
      const std::string_view last = leafKey(stack.back(), stack.back().count() - 1);
      if (CompareKeys(last, after) >= 0) [[unlikely]] crossedOutOfOrder(last, after);
    }
    return keyValue();
  }
}

tembra::node* Cursor::node() {
  Assert(!stack.empty(), "accessing a node with a zero-length cursor stack");

  if (tembra::node* top = stack.back().node; top != nullptr && top->isLeaf) return top;

  tembra::node* n = stack[0].node;
  if (n == nullptr) n = bucket->node(stack[0].page.Id(), nullptr);
  for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
    Assert(!n->isLeaf, "expected branch node");
    n = n->childAt(static_cast<int>(stack[i].index));
  }
  Assert(n->isLeaf, "expected leaf node");
  return n;
}

// ---- Public walk ------------------------------------------------------------

std::optional<CursorEntry> Cursor::entry(const KV& kv) {
  if (kv.key.data() == nullptr) return std::nullopt;
  CursorEntry e;
  e.Key = kv.key;
  if ((kv.flags & common::BucketLeafFlag) != 0) {
    e.IsBucket = true;
  } else {
    e.Value = kv.value;
  }
  return e;
}

bool Cursor::txOpen() const { return bucket->tx != nullptr && bucket->tx->db != nullptr; }

Cursor::KV Cursor::nextFrom(std::string_view key, std::uint64_t seen) {
  if (bucket->changes == seen) return next();
  // The tree changed: find `key` again. Still there, step over it; removed,
  // the lower bound is the element that followed it (or past its leaf's end).
  const KV kv = seek(key);
  if (kv.key.data() == nullptr || kv.key == key) return next();
  return kv;
}

Cursor::KV Cursor::prevFrom(std::string_view key, std::uint64_t seen) {
  // At `key` or at the gap it left, the element before is one step back.
  if (bucket->changes != seen) seek(key);
  return prev();
}

std::optional<CursorEntry> Cursor::moved(const KV& kv) {
  auto e = entry(kv);
  valid_ = e.has_value();
  if (valid_) current_ = kv.key;
  seen_ = bucket->changes;
  return e;
}

std::optional<CursorEntry> Cursor::First() {
  valid_ = false;
  if (!txOpen()) return std::nullopt;
  return moved(first());
}

std::optional<CursorEntry> Cursor::Last() {
  valid_ = false;
  if (!txOpen()) return std::nullopt;
  return moved(last());
}

std::optional<CursorEntry> Cursor::Next() {
  if (!valid_ || !txOpen()) return std::nullopt;
  return moved(nextFrom(current_, seen_));
}

std::optional<CursorEntry> Cursor::Prev() {
  if (!valid_ || !txOpen()) return std::nullopt;
  return moved(prevFrom(current_, seen_));
}

std::optional<CursorEntry> Cursor::Seek(std::string_view key) {
  valid_ = false;
  if (!txOpen()) return std::nullopt;
  KV kv = seek(key);
  // Past the end of the leaf the search landed in: the next leaf's first.
  if (kv.key.data() == nullptr) kv = next();
  return moved(kv);
}

errors::Error Cursor::Delete() {
  if (!txOpen()) return errors::ErrTxClosed;
  if (!bucket->tx->writable) return errors::ErrTxNotWritable;
  if (bucket->isDeleted()) return errors::ErrBucketNotFound;
  if (!valid_) return {};
  // After a change the path is found again; an element already removed leaves
  // nothing under the cursor.
  const KV kv = bucket->changes == seen_ ? keyValue() : seek(current_);
  if (kv.key.data() == nullptr || kv.key != current_) return {};
  // The path stands on the current element again.
  seen_ = bucket->changes;
  if ((kv.flags & common::BucketLeafFlag) != 0) return errors::ErrIncompatibleValue;

  node()->del(current_);
  bucket->changes++;
  return {};
}

}  // namespace tembra
