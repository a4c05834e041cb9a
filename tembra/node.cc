// The in-memory node: reading and writing pages, element changes, split,
// spill, merge and detaching from the mapping.
#include "tembra/node.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/access.h"
#include "tembra/internal/common/verify.h"
#include "tembra/tx.h"

namespace tembra {

using common::Assert;
using common::CompareKeys;
using common::Inode;
using common::Page;
using common::Panicf;
using common::Pgid;

namespace {

std::size_t elementSize(const Inode& in) {
  return node::pageElementSize() + in.Key().size() + in.ValueSize();
}

}  // namespace

std::size_t node::size() const {
  std::size_t sz = common::PageHeaderSize;
  for (const Inode& in : inodes) sz += elementSize(in);
  return sz;
}

bool node::sizeLessThan(std::size_t v) const {
  std::size_t sz = common::PageHeaderSize;
  for (const Inode& in : inodes) {
    sz += elementSize(in);
    if (sz >= v) return false;
  }
  return true;
}

node* node::root() {
  node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

std::size_t node::lowerBound(std::string_view k, bool* exact) const {
  const std::uint64_t prefix = common::KeyPrefix(k);
  const Inode* in = inodes.data();
  std::size_t lo = 0;
  std::size_t hi = inodes.size();
  bool found = false;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    // The elements the next step may probe start loading while this one is
    // compared: a large node's elements are mostly out of the cache.
    __builtin_prefetch(in + (lo + mid) / 2);
    __builtin_prefetch(in + (mid + 1 + hi) / 2);
    const int c = in[mid].CompareKey(k, prefix);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) found = true;
      hi = mid;
    }
  }
  if (exact != nullptr) *exact = found;
  return lo;
}

int node::childIndex(const node* child) const { return static_cast<int>(lowerBound(child->key)); }

node* node::childAt(int index) {
  if (isLeaf) Panicf("invalid childAt({}) on a leaf node", index);
  Inode& in = inodes[static_cast<std::size_t>(index)];
  tembra::node* child = bucket->node(in.Pgid(), this);
  if (child->parent == this) in.SetChild(child);
  return child;
}

node* node::nextSibling() {
  if (parent == nullptr) return nullptr;
  const int i = parent->childIndex(this);
  if (i >= parent->numChildren() - 1) return nullptr;
  return parent->childAt(i + 1);
}

node* node::prevSibling() {
  if (parent == nullptr) return nullptr;
  const int i = parent->childIndex(this);
  if (i == 0) return nullptr;
  return parent->childAt(i - 1);
}

void node::removeChild(const node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

void node::read(Page p) {
  pgid = p.Id();
  isLeaf = p.IsLeafPage();
  inodes = common::ReadInodeFromPage(p, bucket->pageExtent(p));
  // A page without elements gives the node no view of it (`key` stays empty),
  // so a load into a fresh bucket leaves nothing for dereference to copy.
  if (!inodes.empty()) {
    viewsMapping = true;
    bucket->nodesViewMapping = true;
  }
  checkRead(p);
  if (!inodes.empty()) {
    key = inodes[0].Key();
    Assert(!key.empty(), "read: zero-length node key");
  } else {
    key = {};
  }
}

void node::write(Page p) const {
  Assert(p.Count() == 0 && p.Flags() == 0, "node cannot be written into a not empty page");
  p.SetFlags(isLeaf ? common::LeafPageFlag : common::BranchPageFlag);
  if (inodes.size() > MaxElementsPerPage) {
    Panicf("inode overflow: {} (pgid={})", inodes.size(), p.Id());
  }
  p.SetCount(static_cast<std::uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  common::WriteInodeToPage(inodes, p);
}

void node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid id,
               std::uint32_t flags) {
  const Pgid mark = bucket->highWaterMark();
  if (id >= mark && !isUnwritten(id)) Panicf("pgId ({}) above high water mark ({})", id, mark);
  if (oldKey.empty()) Panicf("put: zero-length old key");
  if (newKey.empty()) Panicf("put: zero-length new key");

  // Appends (a load in key order) need no search.
  const std::uint64_t prefix = common::KeyPrefix(oldKey);
  const std::size_t index = inodes.empty() || inodes.back().CompareKey(oldKey, prefix) < 0
                                ? inodes.size()
                                : lowerBound(oldKey);
  const bool exact = index < inodes.size() && inodes[index].KeyIs(oldKey, prefix);
  const Inode made(flags, id, newKey, value);
  Assert(!made.Key().empty(), "put: zero-length inode key");
  if (exact) {
    inodes[index] = made;
  } else {
    // Growing by an eighth, not twice over, keeps the storage a node holds
    // beyond its elements small (a few percent of a large load's memory); the
    // copies it costs are short, as nodes stay below
    // MaxNodeElementsWhilePutting.
    if (inodes.size() == inodes.capacity()) inodes.reserve(inodes.size() + inodes.size() / 8 + 4);
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(index), made);
  }

  if (!viewsMapping && (inMapping(newKey) || inMapping(value))) {
    viewsMapping = true;
    bucket->nodesViewMapping = true;
  }
}

void node::del(std::string_view k) {
  const std::size_t index = lowerBound(k);
  if (index >= inodes.size() || !inodes[index].KeyIs(k, common::KeyPrefix(k))) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(index));
  unbalanced = true;
}

namespace {

// The split rule over elements [first, first + count): the index of the first
// element that goes on, the size of a node holding the elements before it
// (`firstPart`), and the running size splitIndex reports. `byPage`: the page
// rule, where at least MinKeysPerPage elements stay and at least as many go
// on; otherwise all of them would stay. In any case the elements that stay
// span at most `span` bytes (PageHeaderSize less than their node's size): when
// they would not, the longest run that does stays, at least one element.
struct Cut {
  std::size_t index = 0;
  std::size_t firstPart = common::PageHeaderSize;
  std::size_t running = common::PageHeaderSize;
};

Cut cutAt(const Inode* first, std::size_t count, std::size_t threshold, std::size_t span,
          bool byPage) {
  Cut c;
  if (byPage) {
    for (std::size_t i = 0; i + MinKeysPerPage < count; ++i) {
      c.index = i;
      c.firstPart = c.running;
      const std::size_t elsize = elementSize(first[i]);
      if (i >= static_cast<std::size_t>(MinKeysPerPage) &&
          (c.running + elsize > threshold || i >= MaxElementsPerPage)) {
        break;
      }
      c.running += elsize;
    }
  } else {
    // No more elements than a page header can count stay.
    c.index = std::min(count, MaxElementsPerPage);
    for (std::size_t i = 0; i < c.index; ++i) c.firstPart += elementSize(first[i]);
    c.running = c.firstPart;
  }
  if (c.firstPart - common::PageHeaderSize <= span) return c;

  // Too long to be written: keep the longest run of elements that fits.
  Cut fit;
  while (fit.index < c.index) {
    const std::size_t elsize = elementSize(first[fit.index]);
    if (fit.firstPart - common::PageHeaderSize + elsize > span) break;
    fit.firstPart += elsize;
    ++fit.index;
  }
  if (fit.index == 0) fit.index = 1;  // checkElementSpans refuses such a node first
  fit.running = fit.firstPart;
  return fit;
}

// The page rule: a node of `count` elements and `size` bytes is cut into pages.
bool splitsByPage(std::size_t count, std::size_t size, std::size_t pageSize) {
  return count > static_cast<std::size_t>(MinKeysPerPage) * 2 && size >= pageSize;
}

// True when such a node is to be split: by the page rule, because a single
// page could not address all of it, or because its header could not count
// all of its elements.
bool splits(std::size_t count, std::size_t size, std::size_t pageSize, std::size_t span) {
  return splitsByPage(count, size, pageSize) ||
         (count > 1 && size - common::PageHeaderSize > span) || count > MaxElementsPerPage;
}

std::size_t splitThreshold(double fillPercent, std::size_t pageSize) {
  double fill = fillPercent;
  if (fill < minFillPercent) fill = minFillPercent;
  if (fill > maxFillPercent) fill = maxFillPercent;
  return static_cast<std::size_t>(static_cast<double>(pageSize) * fill);
}

// Moves the elements from each of the ascending `cuts` on into a new sibling
// under `n`'s parent (made first when `n` has none); `n` keeps the elements
// before the first cut, with its storage trimmed to them. Returns `n` and the
// siblings in key order.
std::vector<node*> splitAt(node* n, const std::vector<std::size_t>& cuts) {
  std::vector<node*> out{n};
  if (cuts.empty()) return out;
  Bucket* b = n->bucket;
  if (n->parent == nullptr) {
    n->parent = internals(*b).newNode(false);
    n->parent->children.push_back(n);
  }
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    node* next = internals(*b).newNode(n->isLeaf);
    next->viewsMapping = n->viewsMapping;
    next->parent = n->parent;
    n->parent->children.push_back(next);
    const auto from = n->inodes.begin() + static_cast<std::ptrdiff_t>(cuts[k]);
    const auto to = k + 1 < cuts.size() ? n->inodes.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1])
                                        : n->inodes.end();
    next->inodes.assign(from, to);
    internals(*internals(*b).tx()).stats().IncSplit(1);
    out.push_back(next);
  }
  n->inodes.resize(cuts[0]);
  n->inodes.shrink_to_fit();
  return out;
}

}  // namespace

std::pair<std::size_t, std::size_t> node::splitIndex(std::size_t threshold) const {
  const Cut c = cutAt(inodes.data(), inodes.size(), threshold, bucket->maxElementSpan, true);
  return {c.index, c.running};
}

std::pair<node*, node*> node::splitTwo(std::size_t pageSize) {
  const std::size_t sz = size();
  if (!splits(inodes.size(), sz, pageSize, bucket->maxElementSpan)) return {this, nullptr};
  const std::size_t threshold = splitThreshold(bucket->FillPercent, pageSize);
  const Cut c = cutAt(inodes.data(), inodes.size(), threshold, bucket->maxElementSpan,
                      splitsByPage(inodes.size(), sz, pageSize));
  const std::vector<node*> parts = splitAt(this, {c.index});
  return {parts[0], parts[1]};
}

errors::Error node::checkElementSpans() const {
  const std::size_t span = bucket->maxElementSpan;
  for (const Inode& in : inodes) {
    // A part of this element alone spans its header, key and value.
    if (elementSize(in) <= span) continue;
    const errors::Error& cause =
        pageElementSize() + in.Key().size() > span ? errors::ErrKeyTooLarge : errors::ErrValueTooLarge;
    return errors::Wrapf(cause,
                         "element of a {}-byte key and a {}-byte value spans more than the {} "
                         "bytes a page element can address",
                         in.Key().size(), in.Value().size(), span);
  }
  return {};
}

std::vector<std::size_t> node::cutPoints(std::size_t pageSize) const {
  // The same parts as repeated splitTwo calls on the last part, with the cut
  // points found in one pass.
  const std::size_t threshold = splitThreshold(bucket->FillPercent, pageSize);
  const std::size_t span = bucket->maxElementSpan;
  std::vector<std::size_t> cuts;
  std::size_t begin = 0;
  std::size_t rest = size();  // size of a node holding elements [begin, end)
  while (splits(inodes.size() - begin, rest, pageSize, span)) {
    const Cut c = cutAt(inodes.data() + begin, inodes.size() - begin, threshold, span,
                        splitsByPage(inodes.size() - begin, rest, pageSize));
    begin += c.index;
    rest -= c.firstPart - common::PageHeaderSize;
    cuts.push_back(begin);
  }
  return cuts;
}

std::vector<node*> node::split(std::size_t pageSize) {
  // Each element is copied once, whatever the number of parts.
  return splitAt(this, cutPoints(pageSize));
}

namespace {

// Moves `n`'s elements from `cut` on into `to`, with the materialised children
// they list (a child goes by the key its parent lists it under).
void moveTail(node* n, std::size_t cut, node* to) {
  to->viewsMapping = to->viewsMapping || n->viewsMapping;
  const auto from = n->inodes.begin() + static_cast<std::ptrdiff_t>(cut);
  to->inodes.assign(from, n->inodes.end());
  n->inodes.erase(from, n->inodes.end());
  n->inodes.shrink_to_fit();
  if (n->isLeaf) return;
  if (cut == 0) {
    for (node* c : n->children) c->parent = to;
    to->children.insert(to->children.end(), n->children.begin(), n->children.end());
    n->children.clear();
    return;
  }
  const std::string_view first = to->inodes[0].Key();
  auto stays = std::partition(n->children.begin(), n->children.end(),
                              [&](const node* c) { return CompareKeys(c->key, first) < 0; });
  for (auto it = stays; it != n->children.end(); ++it) {
    (*it)->parent = to;
    to->children.push_back(*it);
  }
  n->children.erase(stays, n->children.end());
}

// A new node of `n`'s bucket and kind, cached under a new unwritten id.
node* newUnwritten(node* n) {
  node* made = internals(*n->bucket).newNode(n->isLeaf);
  made->pgid = internals(*n->bucket).newUnwrittenPgid();
  (*internals(*n->bucket).nodes())[made->pgid] = made;
  return made;
}

}  // namespace

void node::boundWhilePutting() {
  node* n = this;
  while (n != nullptr && n->inodes.size() >= MaxNodeElementsWhilePutting) {
    // The cut point of the commit's split nearest the middle: the part before
    // it is cut into the same full pages at commit when no later put lands in
    // it, as in a load in key order. A node that fills no page is halved.
    const std::size_t count = n->inodes.size();
    std::size_t cut = count / 2;
    const std::vector<std::size_t> cuts = n->cutPoints(bucket->pageSize());
    if (!cuts.empty()) {
      auto it = std::lower_bound(cuts.begin(), cuts.end(), count / 2);
      if (it == cuts.end() || (it != cuts.begin() && *it - count / 2 > count / 2 - *(it - 1))) {
        --it;
      }
      cut = *it;
    }
    bucket->tx->stats.IncSplit(1);

    if (n->parent == nullptr) {
      // The root keeps its page and its place in the bucket: its elements go
      // down into two new children, and it lists them.
      node* left = newUnwritten(n);
      node* right = newUnwritten(n);
      moveTail(n, cut, right);
      moveTail(n, 0, left);
      for (node* c : {left, right}) {
        c->parent = n;
        c->key = c->inodes[0].Key();
        n->children.push_back(c);
      }
      n->isLeaf = false;
      n->inodes = {Inode{0, left->pgid, left->key, {}}, Inode{0, right->pgid, right->key, {}}};
      // An inline bucket's root has no page; page id 0 would mark it as the
      // new root of a commit's split, which its children's spill spills.
      if (n->pgid == 0) n->pgid = bucket->newUnwrittenPgid();
      bucket->rootSplitWhilePutting();
      return;
    }

    // The first child of a branch also takes the keys below the key its
    // parent lists it under; the parent must list it under its first key
    // before a sibling that may start below the old one is listed after it.
    if (CompareKeys(n->inodes[0].Key(), n->key) < 0) {
      n->parent->put(n->key, n->inodes[0].Key(), {}, n->pgid, 0);
      n->key = n->inodes[0].Key();
    }
    node* sibling = newUnwritten(n);
    moveTail(n, cut, sibling);
    sibling->parent = n->parent;
    sibling->key = sibling->inodes[0].Key();
    n->parent->children.push_back(sibling);
    n->parent->put(sibling->key, sibling->key, {}, sibling->pgid, 0);
    n = n->parent;
  }
}

errors::Error node::spill() {
  if (spilled) return {};

  // Children in key order, so that they receive ascending page ids.
  std::sort(children.begin(), children.end(), [](const node* a, const node* b) {
    if (a->inodes.empty() || b->inodes.empty()) return a->inodes.empty() && !b->inodes.empty();
    return CompareKeys(a->inodes[0].Key(), b->inodes[0].Key()) < 0;
  });
  // A child's split appends its (already spilled) siblings to this list.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (errors::Error err = children[i]->spill()) return err;
  }
  children.clear();

  // One pass over the elements gives the node's size and whether any of them
  // is too long for a page; most nodes of a commit are then written whole.
  const std::size_t pageSize = bucket->pageSize();
  const std::size_t span = bucket->maxElementSpan;
  std::size_t sz = common::PageHeaderSize;
  bool spans = true;
  for (const Inode& in : inodes) {
    const std::size_t e = elementSize(in);
    sz += e;
    spans = spans && e <= span;
  }
  if (!spans) {
    if (errors::Error err = checkElementSpans()) return err;
  }
  if (!splits(inodes.size(), sz, pageSize, span)) {
    if (errors::Error err = spillPart(this, sz)) return err;
  } else {
    for (node* n : split(pageSize)) {
      if (errors::Error err = spillPart(n, n->size())) return err;
    }
  }

  // A root that split got a new parent without a page: spill it now.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return {};
}

// Writes part `n` of a spilled node, of `size` bytes, to new pages and lists
// it in its parent.
errors::Error node::spillPart(node* n, std::size_t size) {
  const std::size_t pageSize = bucket->pageSize();
  if (n->pgid != 0) {
    if (!isUnwritten(n->pgid)) bucket->freePage(bucket->tx->page(n->pgid));
    n->pgid = 0;
  }

  const int count = static_cast<int>((size + pageSize - 1) / pageSize);
  auto p = bucket->tx->allocate(count);
  if (!p) return p.error();

  const Pgid mark = bucket->highWaterMark();
  if (p->Id() >= mark) Panicf("pgid ({}) above high water mark ({})", p->Id(), mark);
  n->pgid = p->Id();
  n->write(*p);
  n->spilled = true;
  // Children are spilled before their parents: the page is final, and the
  // commit may write it out and reuse its buffer.
  if (errors::Error err = bucket->tx->pageFinal(p->Id())) return err;

  if (n->parent != nullptr) {
    std::string_view oldKey = n->key;
    if (oldKey.empty()) oldKey = n->inodes[0].Key();
    n->parent->put(oldKey, n->inodes[0].Key(), {}, n->pgid, 0);
    n->key = n->inodes[0].Key();
    Assert(!n->key.empty(), "spill: zero-length node key");
  }
  // The page holds the elements now, and nothing of the commit reads them
  // from the node again (the parent lists it by `key`, which views the key
  // bytes, not the element): their storage goes back at once, so that the
  // nodes and pages the rest of the spill makes reuse it.
  common::Inodes().swap(n->inodes);
  bucket->tx->stats.IncSpill(1);
  return {};
}

void node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  bucket->tx->stats.IncRebalance(1);

  // The fill percent is deliberately not clamped here.
  const std::size_t threshold =
      static_cast<std::size_t>(static_cast<double>(bucket->pageSize()) * bucket->FillPercent) / 2;
  if (size() > threshold && numChildren() > minKeys()) return;

  auto& cache = *bucket->nodes;

  if (parent == nullptr) {
    // A root branch with a single child collapses into that child.
    if (!isLeaf && inodes.size() == 1) {
      node* child = bucket->node(inodes[0].Pgid(), this);
      isLeaf = child->isLeaf;
      viewsMapping = viewsMapping || child->viewsMapping;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      child->inodes.clear();
      child->children.clear();
      if (!isLeaf) {
        for (const Inode& in : inodes) {
          if (auto it = cache.find(in.Pgid()); it != cache.end()) it->second->parent = this;
        }
      }
      child->parent = nullptr;
      cache.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (numChildren() == 0) {
    parent->del(key);
    parent->removeChild(this);
    cache.erase(pgid);
    free();
    parent->rebalance();
    return;
  }

  Assert(parent->numChildren() > 1, "parent must have at least 2 children");

  node* target;
  node* source;
  if (parent->childIndex(this) == 0) {
    target = this;
    source = nextSibling();
  } else {
    target = prevSibling();
    source = this;
  }

  // Only branch elements name child pages; a leaf element's pgid is 0.
  if (!source->isLeaf) {
    for (const Inode& in : source->inodes) {
      if (auto it = cache.find(in.Pgid()); it != cache.end()) {
        node* child = it->second;
        if (child->parent != nullptr) child->parent->removeChild(child);
        child->parent = target;
        target->children.push_back(child);
      }
    }
  }

  target->viewsMapping = target->viewsMapping || source->viewsMapping;
  target->inodes.insert(target->inodes.end(), source->inodes.begin(), source->inodes.end());
  source->inodes.clear();
  parent->del(source->key);
  parent->removeChild(source);
  cache.erase(source->pgid);
  source->free();

  parent->rebalance();
}

bool node::inMapping(std::string_view bytes) const {
  const DB& db = *bucket->tx->db;
  const auto lo = reinterpret_cast<std::uintptr_t>(db.data);
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  return at >= lo && at - lo < static_cast<std::uintptr_t>(db.datasz);
}

void node::dereference() {
  // Only bytes that view the mapping about to be replaced move into the
  // transaction; bytes it owns already (put keys and values, earlier copies)
  // stay where they are, so repeated remaps of one large transaction do not
  // copy them again, and a node that views none of the mapping is not walked.
  if (viewsMapping) {
    const auto own = [&](std::string_view b) { return inMapping(b) ? bucket->own(b) : b; };
    if (!key.empty()) {
      key = own(key);
      Assert(pgid == 0 || !key.empty(), "dereference: zero-length node key on existing node");
    }
    for (Inode& in : inodes) {
      in.SetKey(own(in.Key()));
      Assert(!in.Key().empty(), "dereference: zero-length inode key");
      if (!in.IsBranch()) in.SetValue(own(in.Value()));
    }
    viewsMapping = false;
  }
  for (node* child : children) child->dereference();
  bucket->tx->stats.IncNodeDeref(1);
}

void node::free() {
  if (pgid == 0) return;
  if (!isUnwritten(pgid)) bucket->freePage(bucket->tx->page(pgid));
  pgid = 0;
}

namespace {

// A set of child page ids (each at least 2) for one branch page, by open
// addressing: telling whether an id is listed twice costs one probe or so
// per element, where sorting a copy of the ids would cost a sort per read.
class ChildIdSet {
 public:
  explicit ChildIdSet(std::size_t count) {
    std::size_t cap = 16;
    while (cap < 2 * count) cap *= 2;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    if (cap <= kInline) {
      slots_ = inline_.data();
    } else {
      heap_.resize(cap);
      slots_ = heap_.data();
    }
    std::fill_n(slots_, cap, Pgid{0});
    mask_ = cap - 1;
  }
  // False when `id` was inserted before.
  bool insert(Pgid id) {
    for (std::size_t i = (id * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask_) {
      if (slots_[i] == id) return false;
      if (slots_[i] == 0) {
        slots_[i] = id;
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kInline = 512;  // a 4 KiB page's branch fits
  std::array<Pgid, kInline> inline_;
  std::vector<Pgid> heap_;
  Pgid* slots_;
  std::size_t mask_;
  unsigned shift_;
};

}  // namespace

// The checks a node makes of the page it is read from: what the write path can
// see of damage at that moment, before anything is built on it.
void node::checkRead(Page p) const {
  if (inodes.empty()) return;
  const std::size_t headersEnd = common::PageHeaderSize + inodes.size() * pageElementSize();
  const char* base = p.Data();
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const common::Inode& in = inodes[i];
    const auto start = static_cast<std::size_t>(in.Key().data() - base);
    if (start < headersEnd) [[unlikely]] {
      common::Panicf(
          "page {}: element {} starts at byte {}, inside the element headers (which end "
          "at byte {})",
          pgid, i, start, headersEnd);
    }
    if (i > 0 && inodes[i - 1].CompareKey(in.Key(), in.Prefix()) >= 0) [[unlikely]] {
      common::Panicf("page {}: key[{}] {} is not above key[{}] {}", pgid, i, common::Quote(in.Key()), i - 1,
                     common::Quote(inodes[i - 1].Key()));
    }
  }

  if (!isLeaf) {
    // Every child lies in the used part of the file, and none is listed twice.
    const Pgid hwm = bucket->highWaterMark();
    ChildIdSet seen(inodes.size());
    bool twice = false;
    for (const common::Inode& in : inodes) {
      if (in.Pgid() < 2 || in.Pgid() >= hwm) [[unlikely]] {
        common::Panicf("page {}: child page {} is outside [2, {})", pgid, in.Pgid(), hwm);
      }
      twice = !seen.insert(in.Pgid()) || twice;
    }
    if (twice) [[unlikely]] {
      // The finding names the smallest id listed twice.
      std::vector<Pgid> ids;
      ids.reserve(inodes.size());
      for (const common::Inode& in : inodes) ids.push_back(in.Pgid());
      std::sort(ids.begin(), ids.end());
      common::Panicf("page {}: child page {} is listed twice", pgid,
                     *std::adjacent_find(ids.begin(), ids.end()));
    }
  }

  // The keys lie in [separator, next separator) of the parent's element for this page.
  if (parent == nullptr) return;
  const common::Inodes& up = parent->inodes;
  // A parent lists a child once (checked when it was read, kept by every
  // change), so the element found where the first key sorts, when it names
  // this page, is the one the scan from the front would find.
  const std::string_view first = inodes.front().Key();
  std::size_t from = 0;
  if (!up.empty()) {
    std::size_t at = parent->lowerBound(first);
    if (at == up.size() || up[at].Key() != first) at = at == 0 ? up.size() : at - 1;
    if (at < up.size() && up[at].Pgid() == pgid) from = at;
  }
  for (std::size_t i = from; i < up.size(); ++i) {
    if (up[i].Pgid() != pgid) continue;
    const std::string_view low = up[i].Key();
    const bool last = i + 1 == up.size();
    const std::string_view high = last ? std::string_view() : up[i + 1].Key();
    const std::string_view max = inodes.back().Key();
    const bool below = common::CompareKeys(first, low) < 0;
    if (below || (!last && common::CompareKeys(max, high) >= 0)) [[unlikely]] {
      common::Panicf("page {}: key {} lies outside [{}, {}) that parent page {} gives", pgid,
                     common::Quote(below ? first : max), common::Quote(low), last ? "end" : common::Quote(high),
                     parent->pgid);
    }
    return;
  }
}

}  // namespace tembra
