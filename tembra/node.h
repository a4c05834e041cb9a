// The changeable, in-memory form of one page of a bucket's B+tree inside a
// write transaction.
//
// Invariants:
//   1. inodes are strictly ascending by key (unsigned byte-wise, prefix first);
//      every key is non-empty.
//   2. A branch element's pgid names its child page (or the unwritten id of
//      its child node, see 5); a leaf element's pgid is 0.
//   3. `children` holds only the materialised children, each with `parent`
//      pointing back here.
//   4. `key` is the key under which the parent lists this node (empty when no
//      parent lists it yet).
//   5. A node made by a split while putting has an unwritten page id
//      (isUnwritten), is cached under it and listed under it by its parent,
//      and its `key` is its first key as of that split.
//   6. Element keys and values are views: into page memory after `read`, into
//      the transaction's arena after a bucket operation or `dereference`. Every
//      byte they view lives until the transaction ends or, for page memory,
//      until `dereference` copies it before the mapping is replaced.
//
// Nodes are owned by their bucket and live until the transaction ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tembra/errors/errors.h"
#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/page.h"

namespace tembra {

class Bucket;

// Fewest elements a split leaves in a node's first part.
inline constexpr int MinKeysPerPage = 2;
// Most elements one branch or leaf page holds: its header counts them in 16
// bits. The commit's split cuts a node with more into pages of at most this
// many, whatever their size (a merge of small nodes at a large page size may
// gather more).
inline constexpr std::size_t MaxElementsPerPage = 0xFFFE;
// Most elements a put leaves in a node: a node that reaches it is split into
// siblings at once (boundWhilePutting), so that the cost of a put does not
// grow with the number of puts of the transaction.
inline constexpr std::size_t MaxNodeElementsWhilePutting = 256;
// Page ids of nodes that a split while putting made, until the commit writes
// them: the top bit set, so never a page of the file. Such a node is cached
// under its id like a node read from a page, but has no page to free.
inline constexpr common::Pgid UnwrittenPgidBit = common::Pgid{1} << 63;
inline constexpr bool isUnwritten(common::Pgid id) { return (id & UnwrittenPgidBit) != 0; }
// Bounds the split threshold's fill factor is clamped to.
inline constexpr double minFillPercent = 0.1;
inline constexpr double maxFillPercent = 1.0;

struct node {
  explicit node(Bucket* bucket) : bucket(bucket) {}

  Bucket* bucket;  // not owned
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  // False when no key or value of this node (nor `key`) views the database
  // mapping: every byte it views belongs to the transaction, so dereference
  // has nothing to copy here. Set by `read` and by any change that brings in
  // a view of the mapping (which also sets the bucket's nodesViewMapping);
  // cleared by dereference.
  bool viewsMapping = false;
  std::string_view key;  // empty: no parent lists this node yet
  common::Pgid pgid = 0;
  node* parent = nullptr;
  std::vector<node*> children;
  common::Inodes inodes;

  // Sizes in bytes.
  static constexpr std::size_t pageElementSize() { return 16; }
  std::size_t size() const;  // exactly the bytes `write` fills
  bool sizeLessThan(std::size_t v) const;
  int minKeys() const { return isLeaf ? 1 : 2; }
  int numChildren() const { return static_cast<int>(inodes.size()); }

  node* root();
  // Lower bound of `key` among the elements; `exact` (when given) tells
  // whether the element there has that key.
  std::size_t lowerBound(std::string_view key, bool* exact = nullptr) const;
  int childIndex(const node* child) const;
  node* childAt(int index);
  node* nextSibling();
  node* prevSibling();
  void removeChild(const node* target);

  // Fills the node from page `p`; keys and values view the page. The page is
  // checked first as checkRead says.
  void read(common::Page p);
  // Fatal, naming the page, unless the elements just read from `p` have keys
  // strictly ascending and within the range that the parent's element for this
  // page gives, data after the element headers, and (a branch) children that
  // are distinct and lie in [2, high-water mark).
  void checkRead(common::Page p) const;
  // Serialises the node into `p`, whose header shows flags and count 0.
  void write(common::Page p) const;

  void put(std::string_view oldKey, std::string_view newKey, std::string_view value,
           common::Pgid pgid, std::uint32_t flags);
  void del(std::string_view key);

  // Splits into parts of a page each, in key order (this node first). A node
  // that spans more than the bucket's `maxElementSpan` is split however few
  // elements it has, so that every part can be written. REQUIRES:
  // checkElementSpans() succeeded.
  std::vector<node*> split(std::size_t pageSize);
  // The element indexes at which split(pageSize) would cut, ascending.
  std::vector<std::size_t> cutPoints(std::size_t pageSize) const;
  // After a put into this node: when it holds MaxNodeElementsWhilePutting
  // elements, moves its elements from a cut point of split() near the middle
  // into a new sibling under its parent (a root hands both halves to two new
  // children and becomes their branch), and so on up the tree. Cutting where
  // the commit would keeps a load in key order on pages as full as the
  // commit's split alone makes them.
  void boundWhilePutting();
  std::pair<node*, node*> splitTwo(std::size_t pageSize);
  // (split index, size of the first part) for `threshold`.
  std::pair<std::size_t, std::size_t> splitIndex(std::size_t threshold) const;
  // ErrKeyTooLarge or ErrValueTooLarge (wrapped, naming the sizes) when an
  // element alone spans more than the bucket's `maxElementSpan`: no page can
  // hold it.
  [[nodiscard]] errors::Error checkElementSpans() const;

  [[nodiscard]] errors::Error spill();
  // Part of spill: writes `n` (this node or a part split off it), whose
  // size() is `size`, to new pages and lists it in its parent.
  [[nodiscard]] errors::Error spillPart(node* n, std::size_t size);
  void rebalance();
  void dereference();
  void free();
  // True when `bytes` lie in the database mapping now in place.
  bool inMapping(std::string_view bytes) const;
};

}  // namespace tembra
