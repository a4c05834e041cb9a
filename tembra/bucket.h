// A bucket: a named collection of key/value pairs and nested buckets with a
// B+tree of its own, seen through one transaction.
//
// Stored forms of a nested bucket (the value of its element in the parent,
// the element carrying BucketLeafFlag):
//   - on pages: the 16-byte header (root page id, sequence);
//   - inline:   the header with root 0, followed by the page image of the
//               bucket's single leaf (page id 0). A bucket is stored inline when
//               that image is at most a quarter page and holds no nested bucket.
//
// Ownership: a Bucket is owned by its transaction (the root bucket) or by its
// parent bucket (nested buckets), and lives until the transaction ends. Nodes
// are owned by their bucket. Keys and values handed out by a bucket or a cursor
// are views into the database's memory (the mapping, a page buffer of the
// write transaction, or its arena): valid only while the transaction is open,
// never to be modified.
//
// Threads: a bucket belongs to its transaction and is used only by the thread
// that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tembra/cursor.h"
#include "tembra/errors/errors.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/page.h"

namespace tembra {

class Tx;
template <class>
class BucketInternals;
struct node;

// The longest key a plain pair may have, in bytes.
inline constexpr std::size_t MaxKeySize = 32768;
// The longest value a plain pair may have, in bytes (2^31 - 2).
inline constexpr std::size_t MaxValueSize = (std::size_t{1} << 31) - 2;
// Most bytes a written page may span from its first element header to the end
// of its last element's data: every element's 32-bit position, and the end of
// its key and value measured from its header, stay within it.
inline constexpr std::size_t MaxElementSpan = 0xFFFFFFFF;
// The fill factor of a new bucket.
inline constexpr double DefaultFillPercent = 0.5;
// The deepest nesting of buckets: a top-level bucket lies at depth 1, a bucket
// nested in it at 2, and so on. Creating a bucket below depth MaxBucketDepth
// gives ErrNestingTooDeep; opening one below it (which only a damaged file
// holds) is fatal. So the commit's passes over nested buckets (spill,
// rebalance, dereference), the removal of a bucket and the walks over them
// recurse at most this deep.
inline constexpr int MaxBucketDepth = 1000;

// What a bucket's tree occupies, summed over the bucket and all its nested
// buckets (Bucket::Stats()). Pages changed in a read-write transaction and not
// committed yet count as one page each of their current size, before the
// commit splits them.
struct BucketStats {
  // Pages by kind; an overflow page is an extra page of an element run larger
  // than one page. Inline buckets occupy no page of their own.
  std::int64_t BranchPageN = 0;
  std::int64_t BranchOverflowN = 0;
  std::int64_t LeafPageN = 0;
  std::int64_t LeafOverflowN = 0;
  // Elements in leaves, nested bucket names included.
  std::int64_t KeyN = 0;
  // Levels of the deepest tree: 1 for a single leaf (or an inline bucket).
  std::int64_t Depth = 0;
  // Bytes: Alloc is the pages' full size, Inuse the bytes their header,
  // elements, keys and values fill.
  std::int64_t BranchAlloc = 0;
  std::int64_t BranchInuse = 0;
  std::int64_t LeafAlloc = 0;
  std::int64_t LeafInuse = 0;
  // This bucket and its nested buckets; of them, the ones stored inline and the
  // bytes their inline leaf images fill.
  std::int64_t BucketN = 0;
  std::int64_t InlineBucketN = 0;
  std::int64_t InlineBucketInuse = 0;

  // Adds `other`'s counts to these; Depth becomes the larger of the two.
  void Add(const BucketStats& other);

  friend bool operator==(const BucketStats&, const BucketStats&) = default;
};

class Bucket {
 public:
  // newBucket(tx): a bucket of `tx` with fill percent 0.5, a zero header, no
  // inline page and no root node. In a writable transaction both caches
  // (nested buckets by name, nodes by page id) exist and are empty; in a
  // read-only one they are absent. The caller sets the header.
  explicit Bucket(Tx* tx);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // ---- Public operations ----------------------------------------------------

  // The nested bucket stored under `name`, or null when the name is absent or
  // names a plain pair. In a writable transaction the same object is returned
  // for every lookup of one name; in a read-only one each lookup yields a fresh
  // object. The bucket is owned by this bucket and lives until the transaction
  // ends. Null on a closed transaction.
  tembra::Bucket* GetBucket(std::string_view name);

  // The nested bucket stored under `name`, created (empty, inline) when absent.
  // Errors, tested in this order: ErrTxClosed, ErrTxNotWritable,
  // ErrBucketNameRequired (empty name); ErrIncompatibleValue when `name` holds a
  // plain pair. Nothing changes on error. The name is copied.
  std::expected<tembra::Bucket*, errors::Error> CreateBucketIfNotExists(std::string_view name);

  // A new, empty nested bucket `name`. Errors as CreateBucketIfNotExists, and
  // ErrBucketExists when `name` already names a nested bucket. Both give
  // ErrNestingTooDeep for a new bucket below depth MaxBucketDepth.
  std::expected<tembra::Bucket*, errors::Error> CreateBucket(std::string_view name);

  // Removes the nested bucket `name` with everything in it: every page of it
  // and of its nested buckets goes to the free-page list at commit. Errors, in
  // this order: ErrTxClosed, ErrTxNotWritable; ErrBucketNotFound when `name` is
  // absent, ErrIncompatibleValue when it holds a plain pair. Bucket pointers
  // handed out for the removed buckets stay valid until the transaction ends;
  // they show an empty bucket and their writes give ErrBucketNotFound.
  [[nodiscard]] errors::Error DeleteBucket(std::string_view name);

  // Stores `value` under `key`, replacing a plain pair of that key. Errors,
  // tested in this order: ErrTxClosed, ErrTxNotWritable, ErrKeyRequired (empty
  // key), ErrKeyTooLarge (over MaxKeySize), ErrValueTooLarge (over
  // MaxValueSize); ErrIncompatibleValue when `key` names a nested bucket.
  // Nothing changes on error. Key and value are copied into the transaction:
  // the caller's bytes may change or go away once Put returns.
  [[nodiscard]] errors::Error Put(std::string_view key, std::string_view value);

  // The value of the plain pair `key`, or nothing when the key is absent or
  // names a nested bucket. The view is owned by the database and valid only
  // while the transaction is open (in a writable transaction: until it ends,
  // even when a later Put replaces the value). Copies nothing. Nothing on a
  // closed transaction.
  std::optional<std::string_view> Get(std::string_view key);

  // Removes the plain pair `key`; an absent key is no error. Errors, in this
  // order: ErrTxClosed, ErrTxNotWritable, ErrIncompatibleValue (`key` names a
  // nested bucket: use DeleteBucket). Nodes left too small are merged at
  // commit and the pages they no longer need go to the free-page list.
  // Views of the removed value stay valid until the transaction ends.
  [[nodiscard]] errors::Error Delete(std::string_view key);

  // Calls `fn` with every element in key order: a plain pair with its value, a
  // nested bucket with its name and no value. The first non-empty error of `fn`
  // is returned at once. ErrTxClosed on a closed transaction. `fn` may change
  // this bucket: the walk goes on after the key it last showed, so elements
  // `fn` adds after it are visited too. Keys and values are views valid while
  // the transaction is open.
  [[nodiscard]] errors::Error ForEach(
      const std::function<errors::Error(std::string_view key,
                                        std::optional<std::string_view> value)>& fn);

  // The bucket's sequence counter, stored in its header (0 for a new bucket).
  std::uint64_t Sequence() const;
  // Sets the sequence counter. Errors: ErrTxClosed, ErrTxNotWritable.
  [[nodiscard]] errors::Error SetSequence(std::uint64_t v);
  // Raises the sequence counter by one and returns the new value (1 for a new
  // bucket). Errors: ErrTxClosed, ErrTxNotWritable.
  std::expected<std::uint64_t, errors::Error> NextSequence();

  // Page counts, depth, elements and byte usage of this bucket's tree and of
  // its nested buckets. Zero on a closed transaction.
  BucketStats Stats();

  // True in a read-write transaction.
  bool Writable() const;

  // The page id of the root of this bucket's tree as this transaction sees
  // it; 0 for a bucket stored inline in its parent (and for one not yet
  // committed to pages of its own).
  std::uint64_t RootPage() const { return InBucket.RootPage(); }

  // Calls `fn` with the name of every nested bucket, in key order; the first
  // non-empty error of `fn` is returned at once. ErrTxClosed on a closed
  // transaction. `fn` may change this bucket: the walk goes on after the name
  // it last showed. Names are views valid while the transaction is open.
  [[nodiscard]] errors::Error ForEachBucket(
      const std::function<errors::Error(std::string_view name)>& fn);

  // A cursor over this bucket's elements. Raises the CursorCount statistic.
  // The cursor must not outlive the transaction.
  tembra::Cursor Cursor();

  // The header's text, "<pgid=R,seq=S>".
  std::string String() const;

  // How full the commit packs this bucket's pages: a changed node is cut into
  // pages once it passes page size x FillPercent bytes (values below 0.1 cut
  // as 0.1, above 1.0 as 1.0), and at commit a node that lost elements is
  // merged with a sibling when it fills less than half of that. It holds for
  // this bucket object, so for the rest of the transaction; every transaction
  // opens a bucket at DefaultFillPercent (0.5), which leaves room for later
  // writes between the keys. A load in key order packs its pages at 0.9 to
  // 1.0: the file then holds little more than the data.
  double FillPercent = DefaultFillPercent;

 private:
  // ---- Engine-internal ------------------------------------------------------
  // The engine's units over buckets; their helper functions and tests
  // through BucketInternals (tembra/internal/access.h).
  friend class DB;
  friend class Tx;
  friend class Cursor;
  friend struct node;
  template <class>
  friend class BucketInternals;

  // The stored value of a nested bucket opened as a bucket of this bucket's
  // transaction (not cached here), one level deeper than this one. An inline
  // bucket's page views `value`, which must live as long as the returned
  // bucket. Fatal ("buckets nested deeper than ...") below MaxBucketDepth.
  std::unique_ptr<tembra::Bucket> openBucket(std::string_view value);

  // The page or the materialised node of page `id` of this tree, exactly one
  // set (an empty Page when absent). Inline buckets
  // accept only id 0.
  std::pair<common::Page, tembra::node*> pageNode(common::Pgid id);

  // The bytes page `p` of this tree spans, for the bounds checks of its
  // elements (Page::CheckExtent): the length of the inline image for the
  // inline page, (overflow + 1) x page size otherwise.
  std::size_t pageExtent(common::Page p) const;

  // The materialised node of page `id`, read from its page, linked to `parent`
  // (or made the root node without one) and cached, when not cached yet.
  // Only in writable transactions ("nodes map expected" otherwise).
  tembra::node* node(common::Pgid id, tembra::node* parent);

  // A new node of this bucket, owned by it, not cached and not linked.
  tembra::node* newNode(bool isLeaf);
  // A page id for a node that a split while putting makes, distinct from every
  // other of this bucket (isUnwritten holds for it).
  common::Pgid newUnwrittenPgid();
  // The root node became a branch over new nodes while putting: an inline
  // bucket's page image no longer shows its content.
  void rootSplitWhilePutting();

  // Depth-first, pre-order walk of the tree: (page, null, depth) for a page,
  // (null page, node, depth) for a materialised node. An inline bucket yields
  // its inline page alone, at depth 0.
  void forEachPageNode(const std::function<void(common::Page, tembra::node*, int depth)>& fn);

  // Commit passes. spill writes every changed node and nested bucket to new
  // pages (or inline into the parent) and sets the header's root; it returns
  // only page allocation errors.
  [[nodiscard]] errors::Error spill();
  void rebalance();
  // Hands every page of the tree to the free list (pending under this
  // transaction) and sets the root to 0. Nothing for an inline bucket.
  void free();
  // Copies every key and value that materialised nodes view in the mapping into
  // the transaction's arena. Called before the mapping is replaced.
  void dereference();
  // DeleteBucket's work on the bucket being removed: frees every page of its
  // tree and of its nested buckets (pending under this transaction), empties
  // it and marks it, and every nested bucket opened through it, as deleted.
  // `ancestors` (internal to the walk) holds the root pages of the buckets it
  // came through: a bucket whose root is among them is nested inside itself,
  // which only a damaged file holds, and is fatal ("page N: bucket nested in
  // itself ...").
  void freeAll(std::vector<common::Pgid>* ancestors = nullptr);
  // True once the bucket was removed in this transaction.
  bool isDeleted() const { return deleted_; }

  // True when the materialised root is a leaf whose image fits
  // maxInlineBucketSize() and holds no nested bucket.
  bool inlineable() const;
  std::size_t maxInlineBucketSize() const;
  // The stored value of this bucket in inline form (header + leaf image),
  // owned by the transaction. REQUIRES: a materialised root node.
  std::string_view write();

  // What the tree needs of its transaction: the database page size, the
  // high-water mark (first page id beyond the pages in use), the transaction
  // id, freeing a page as pending under this transaction, and copying bytes
  // into the transaction's arena.
  std::size_t pageSize() const;
  common::Pgid highWaterMark() const;
  common::Txid txid() const;
  void freePage(common::Page p);
  std::string_view own(std::string_view bytes);

  // ---- Fields (engine-internal) ---------------------------------------------

  common::InBucket InBucket{};  // the header; a private copy
  Tx* tx = nullptr;             // not owned
  // Nesting depth: 0 for a transaction's root bucket, a parent's + 1 for a
  // bucket opened through it (openBucket).
  int depth = 0;
  // Nested buckets opened through this bucket, by name (writable transactions).
  std::optional<std::map<std::string, std::unique_ptr<tembra::Bucket>, std::less<>>> buckets;
  common::Page page;  // the inline leaf page image; empty (false) when not inline
  tembra::node* rootNode = nullptr;
  // Materialised nodes by the page id they were read from (writable
  // transactions).
  std::optional<std::unordered_map<common::Pgid, tembra::node*>> nodes;
  // The span limit the commit's split keeps every page within (MaxElementSpan;
  // lowered only to show the rule at a small scale).
  std::size_t maxElementSpan = MaxElementSpan;
  // Raised by every change of this bucket's elements, so that walks in
  // progress (cursors, ForEach) find their place again.
  std::uint64_t changes = 0;
  // False when no node of this bucket views the mapping (node::viewsMapping):
  // set when a node comes to view it, cleared by a dereference of the tree,
  // so that the remaps of a large load walk its nodes once.
  bool nodesViewMapping = false;

  // Owner of every node of this bucket (cached or not): nodes live until the
  // transaction ends.
  std::vector<std::unique_ptr<tembra::node>> ownedNodes_;
  // Stats of this bucket, `roots` holding the root pages of the buckets it is
  // nested in.
  // `seen` holds every page id the walk entered (one reached again is fatal).
  BucketStats statsOf(std::vector<common::Pgid>& roots, std::unordered_set<common::Pgid>& seen);
  // CreateBucket and CreateBucketIfNotExists.
  std::expected<tembra::Bucket*, errors::Error> createBucket(std::string_view name, bool mayExist);

  // Owner of nested buckets that are in no cache: opened in a read-only
  // transaction, or removed in this one (kept for the pointers handed out).
  std::vector<std::unique_ptr<tembra::Bucket>> opened_;
  // Unwritten page ids handed out by newUnwrittenPgid.
  common::Pgid unwritten_ = 0;
  // Set by freeAll: the bucket was removed; writes give ErrBucketNotFound.
  bool deleted_ = false;
  // The whole stored value an inline bucket was opened from (page views it).
  std::string_view inlineValue_;
  // The leaf the last Put appended to: a hint, checked before each use.
  tembra::node* lastPut_ = nullptr;
  // The leaf that a key above every key of the bucket goes into: lastPut_
  // when it is the last leaf of the materialised tree, holds an element and
  // ends below `key`; null otherwise (the cursor's descent then decides).
  tembra::node* appendLeaf(std::string_view key) const;
};

}  // namespace tembra
