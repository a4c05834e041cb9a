// A cursor walks the B+tree of one bucket: it descends from the root to the
// leaf that holds (or would hold) a key and steps through the leaves in key
// order. It reads committed pages in place and switches to the bucket's
// materialised node wherever one exists, so one walk serves both the untouched
// and the changed parts of a tree.
//
// Keys and values handed out are views, never copies: into page memory (the
// mapping or a page buffer of the write transaction) or into the bytes a node
// element refers to. They stay valid while the transaction is open and must not
// be modified. A cursor holds no resources; it belongs to one transaction and
// is used only by the thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tembra/errors/errors.h"
#include "tembra/internal/common/page.h"

namespace tembra {

class Bucket;
template <class>
class CursorInternals;
struct node;

// One level of a cursor's path: exactly one of page and node is set.
struct elemRef {
  common::Page page;
  tembra::node* node = nullptr;
  std::int64_t index = 0;

  bool isLeaf() const;
  int count() const;
};

// One element as the public walk shows it. A nested bucket shows its name with
// IsBucket set and an empty Value.
struct CursorEntry {
  std::string_view Key;
  std::string_view Value;
  bool IsBucket = false;
};

// The path of a cursor: levels held in place up to a depth no real tree
// reaches, so that positioning a cursor allocates nothing; deeper paths move
// to the heap.
class elemRefStack {
 public:
  elemRefStack() = default;
  elemRefStack(const elemRefStack& o) { *this = o; }
  elemRefStack& operator=(const elemRefStack& o) {
    if (this != &o) {
      clear();
      for (std::size_t i = 0; i < o.size(); ++i) push_back(o[i]);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  elemRef& operator[](std::size_t i) { return data()[i]; }
  const elemRef& operator[](std::size_t i) const { return data()[i]; }
  elemRef& back() { return data()[size_ - 1]; }
  const elemRef& back() const { return data()[size_ - 1]; }
  void clear() { size_ = 0; }
  // Shrinks to `n` levels. REQUIRES: n <= size().
  void resize(std::size_t n) { size_ = n; }
  void push_back(const elemRef& e) {
    if (size_ < kInline && heap_.empty()) [[likely]] {
      inline_[size_++] = e;
      return;
    }
    pushToHeap(e);
  }

 private:
  void pushToHeap(const elemRef& e) {
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.resize(size_);
    heap_.push_back(e);
    ++size_;
  }

  static constexpr std::size_t kInline = 8;
  elemRef* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const elemRef* data() const { return heap_.empty() ? inline_ : heap_.data(); }

  elemRef inline_[kInline];
  std::vector<elemRef> heap_;
  std::size_t size_ = 0;
};

class Cursor {
 public:
  // A cursor over `bucket` with an empty path. Bucket::Cursor() is the usual
  // way to make one (it also counts the cursor).
  explicit Cursor(Bucket* bucket) : bucket(bucket) {}

  // ---- Public walk ----------------------------------------------------------
  // Each returns the element the cursor moves to, or nothing when there is none
  // (empty bucket, past either end, or a closed transaction). Changes to the
  // bucket between two moves (Put, Delete, a cursor's Delete ...) are seen:
  // Next and Prev step from the key the cursor last stood on, or from the gap
  // it left when it was removed.

  std::optional<CursorEntry> First();
  std::optional<CursorEntry> Last();
  // The element after / before the current one. After the walk has run off an
  // end, Next and Prev keep returning nothing until the cursor is positioned
  // again by First, Last or Seek.
  std::optional<CursorEntry> Next();
  std::optional<CursorEntry> Prev();
  // The first element whose key is not less than `key`, moving on to following
  // leaves where needed.
  std::optional<CursorEntry> Seek(std::string_view key);

  // Removes the plain pair under the cursor. The cursor then stands in the gap
  // it left: Next gives the element after it, Prev the one before it. Without
  // an element under the cursor (not positioned, past an end, or already
  // removed) nothing changes. Errors, in this order: ErrTxClosed,
  // ErrTxNotWritable, ErrBucketNotFound (the bucket was removed),
  // ErrIncompatibleValue (the element is a nested bucket: use DeleteBucket).
  [[nodiscard]] errors::Error Delete();

  // Records in `seen` every page of the file this cursor enters from now on
  // (nullptr: none); a page already there is fatal ("page N: multiple
  // references ..."). For a walk over many buckets that must enter no page
  // twice however a damaged file links its pages (WalkGuard): in a sound
  // file a walk from First with Next enters each page once. REQUIRES: the
  // bucket does not change while the cursor walks (a change makes the next
  // step find its path again, from the root).
  void RecordPages(std::unordered_set<common::Pgid>* seen) { seenPages_ = seen; }

 private:
  // ---- Engine-internal ------------------------------------------------------
  // The engine's units that walk trees; their helper functions and tests
  // through CursorInternals (tembra/internal/access.h).
  friend class Bucket;
  friend struct node;
  template <class>
  friend class CursorInternals;

  // An element under the cursor: key, value, element flags. The empty result
  // has null key and value and flags 0.
  struct KV {
    std::string_view key;
    std::string_view value;
    std::uint32_t flags = 0;
  };

  // Positions at the lower bound of `key` within the leaf it descends to. The
  // result is empty when the position lies past that leaf's last element: it
  // never moves on to a following leaf.
  KV seek(std::string_view key);
  // The element whose key equals `key`, or the empty result. While `bucket`
  // has no materialised node, one descent over its pages that keeps no path,
  // with the checks a seek makes; otherwise a seek. Counts no cursor.
  static KV lookup(Bucket* bucket, std::string_view key);
  KV first();
  KV last();
  // Passes over empty leaves; empty after the last element, stack unchanged.
  KV next();
  KV prev();
  KV keyValue() const;
  // The element after / before `key`, the key of the element the cursor stood
  // on when the bucket's change count was `seen`. When the bucket changed
  // since, the path is found again first; a removed `key` leaves a gap, and
  // the step goes from there.
  KV nextFrom(std::string_view key, std::uint64_t seen);
  KV prevFrom(std::string_view key, std::uint64_t seen);

  // Pushes the level of `pgid` and descends to the leaf for `key`; `known`,
  // when given, is the node the bucket caches under `pgid`.
  void search(std::string_view key, common::Pgid pgid, tembra::node* known = nullptr);
  void searchNode(std::string_view key, tembra::node* n);
  void searchPage(std::string_view key, common::Page p);
  void nsearch(std::string_view key);
  void goToFirstElementOnTheStack();
  void goToLastElementOnTheStack();

  // The leaf node under the cursor, materialising (and caching) every node on
  // the path from the bucket's root. REQUIRES: a writable transaction and a
  // positioned cursor.
  tembra::node* node();

  Bucket* bucket;  // not owned
  elemRefStack stack;

  // Public walk state: false once Next/Prev ran off an end.
  bool valid_ = false;
  // The key of the element the public walk last returned (a view that lives
  // as long as the transaction), and the bucket's change count the path was
  // found at.
  std::string_view current_;
  std::uint64_t seen_ = 0;
  std::unordered_set<common::Pgid>* seenPages_ = nullptr;
  bool txOpen() const;
  // Starts the loads of the first cache lines of page `id` of the mapping
  // (its header and the element headers a leaf holds) before the page is
  // resolved and checked: a hint, no access.
  void prefetchPage(common::Pgid id) const;
  // Key `i` of leaf level `ref`, checked to lie within its page.
  std::string_view leafKey(const elemRef& ref, int i) const;
  // More leaves than one step of next or prev can pass in a sound tree.
  std::uint64_t leafCrossingBound() const;
  // Fatal: the leaf on top of the stack, reached by a step to another leaf,
  // holds `key`, which does not follow `before` in the step's direction.
  [[noreturn]] void crossedOutOfOrder(std::string_view key, std::string_view before) const;
  // Records the element moved to.
  std::optional<CursorEntry> moved(const KV& kv);
  static std::optional<CursorEntry> entry(const KV& kv);
};

}  // namespace tembra
