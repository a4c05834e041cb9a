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
#include <utility>
#include <vector>

#include "tembra/cursor.h"
#include "tembra/errors/errors.h"
#include "tembra/internal/common/bucket.h"
#include "tembra/internal/common/page.h"

namespace tembra {

class Tx;
struct node;

// The longest key a plain pair may have, in bytes.
inline constexpr std::size_t MaxKeySize = 32768;
// The longest value a plain pair may have, in bytes (2^31 - 2).
inline constexpr std::size_t MaxValueSize = (std::size_t{1} << 31) - 2;
// The fill factor of a new bucket.
inline constexpr double DefaultFillPercent = 0.5;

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

  // Calls `fn` with the name of every nested bucket, in key order; the first
  // non-empty error of `fn` is returned at once. ErrTxClosed on a closed
  // transaction. Names are views valid while the transaction is open.
  [[nodiscard]] errors::Error ForEachBucket(
      const std::function<errors::Error(std::string_view name)>& fn);

  // A cursor over this bucket's elements. Raises the CursorCount statistic.
  // The cursor must not outlive the transaction.
  tembra::Cursor Cursor();

  // The header's text, "<pgid=R,seq=S>".
  std::string String() const;

  // ---- Engine-internal ------------------------------------------------------

  // The stored value of a nested bucket opened as a bucket of this bucket's
  // transaction (not cached here). An inline bucket's page views `value`, which
  // must live as long as the returned bucket.
  std::unique_ptr<tembra::Bucket> openBucket(std::string_view value);

  // The page or the materialised node of page `id` of this tree, exactly one
  // set (an empty Page when absent). Inline buckets
  // accept only id 0.
  std::pair<common::Page, tembra::node*> pageNode(common::Pgid id);

  // The materialised node of page `id`, read from its page, linked to `parent`
  // (or made the root node without one) and cached, when not cached yet.
  // Only in writable transactions ("nodes map expected" otherwise).
  tembra::node* node(common::Pgid id, tembra::node* parent);

  // A new node of this bucket, owned by it, not cached and not linked.
  tembra::node* newNode(bool isLeaf);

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
  // Nested buckets opened through this bucket, by name (writable transactions).
  std::optional<std::map<std::string, std::unique_ptr<tembra::Bucket>, std::less<>>> buckets;
  common::Page page;  // the inline leaf page image; empty (false) when not inline
  tembra::node* rootNode = nullptr;
  // Materialised nodes by the page id they were read from (writable
  // transactions).
  std::optional<std::unordered_map<common::Pgid, tembra::node*>> nodes;
  double FillPercent = DefaultFillPercent;

 private:
  // Owner of every node of this bucket (cached or not): nodes live until the
  // transaction ends.
  std::vector<std::unique_ptr<tembra::node>> ownedNodes_;
  // Owner of nested buckets opened in a read-only transaction (no cache there).
  std::vector<std::unique_ptr<tembra::Bucket>> opened_;
  // The whole stored value an inline bucket was opened from (page views it).
  std::string_view inlineValue_;
};

}  // namespace tembra
