// The free-page list: its interface and the bookkeeping both allocator kinds share.
//
// A page that a write transaction stops using cannot be reused at once, because
// read-only transactions that began earlier may still read it. It is first
// *pending*, filed under the transaction that freed it together with the
// transaction that had allocated it, and becomes *free* (allocatable) only when
// no open reader can still see it. The list is stored in a free-list page at each
// commit and read back when the file is opened.
//
// Two kinds implement `Interface`: the array kind (array.h) keeps the free ids in
// one ascending array, the hash-map kind (hashmap.h) keeps them as runs indexed
// by size, first page and last page. `Shared` holds everything the kinds have in
// common and calls the kind back for the five operations it supplies: `Init`,
// `Allocate`, `FreeCount`, `freePageIds` and `mergeSpans`.
//
// Invariants kept by `Shared`:
//   1. A pending group's `ids` and `alloctx` have the same length and change together.
//   2. A page id is never both free and pending.
//   3. `cache` holds exactly the free and the pending ids, page by page.
//   4. Page ids 0 and 1 (the meta pages) never enter the list.
//
// Threads: the list has no lock of its own. `AddReadonlyTXID`,
// `RemoveReadonlyTXID` and `ReleasePendingPages` run under the database's meta
// lock; every other operation runs in the single write transaction, while the
// database opens, or from the consistency check's reads.
//
// Failures are fatal errors (common::FatalError) with fixed texts; no operation
// returns an error value.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tembra/internal/common/page.h"
#include "tembra/internal/freelist/pgidset.h"

namespace tembra::freelist {

using common::Pgid;
using common::Pgids;
using common::Txid;

// One pending group: the pages freed by one transaction and not yet released.
struct TxPending {
  Pgids ids;                  // pages freed by the transaction
  std::vector<Txid> alloctx;  // per entry of `ids`, the allocating transaction (0: unknown)
  Txid lastReleaseBegin = 0;  // lower bound of the last extent releaseRange scanned
};

// Pending groups by freeing transaction, ascending.
using PendingMap = std::map<Txid, TxPending>;

// The free-page list as the engine sees it. Operations are listed in the order
// of the method table; the lower-case ones are for the list's own parts and tests.
class Interface {
 public:
  virtual ~Interface() = default;

  // Registers an open read-only transaction (duplicates allowed).
  virtual void AddReadonlyTXID(Txid tid) = 0;

  // Takes a run of `n` contiguous free pages for transaction `txid` and returns
  // its first id, or 0 when no such run is free (nothing changes then).
  virtual Pgid Allocate(Txid txid, int n) = 0;

  // Writes every free and pending id, ascending, to the front of `dst`.
  // REQUIRES: dst.size() >= Count(); otherwise a fatal error.
  virtual void Copyall(std::span<Pgid> dst) = 0;

  // FreeCount() + PendingCount().
  virtual std::size_t Count() = 0;

  // Bytes the free-list page needs for the present count.
  virtual std::size_t EstimatedWritePageSize() = 0;

  // Makes the page and its overflow pages pending, freed by `txid`.
  // Fatal error for page 0 or 1 and for a page that is already free or pending.
  virtual void Free(Txid txid, common::Page page) = 0;

  // Number of free ids.
  virtual std::size_t FreeCount() = 0;

  // True when `id` is free or pending.
  virtual bool Freed(Pgid id) = 0;

  // Replaces the free ids with `ids` (ascending) and rebuilds the free/pending index.
  virtual void Init(Pgids ids) = 0;

  // Replaces the free ids with those of `ids` that are not pending, keeping their order.
  virtual void NoSyncReload(std::span<const Pgid> ids) = 0;

  // Number of pending ids over all groups.
  virtual std::size_t PendingCount() = 0;

  // Loads the free ids from a free-list page; the page is not modified.
  // Fatal error when the page is not a free-list page.
  virtual void Read(common::Page page) = 0;

  // Frees every pending id that no registered reader can still see.
  virtual void ReleasePendingPages() = 0;

  // Read(page), then drops the ids that are pending.
  virtual void Reload(common::Page page) = 0;

  // Unregisters one entry of a read-only transaction; nothing when absent.
  virtual void RemoveReadonlyTXID(Txid tid) = 0;

  // Undoes the frees of write transaction `txid`, which ends without commit.
  virtual void Rollback(Txid txid) = 0;

  // Encodes every free and pending id into the free-list page `page`. The page's
  // buffer must hold EstimatedWritePageSize() bytes; its id and overflow are kept.
  virtual void Write(common::Page page) = 0;

  // The free ids, ascending. The view lives until the list changes or
  // freePageIds is called again.
  virtual std::span<const Pgid> freePageIds() = 0;

  // Adds ids released from pending to the free ids (any order on entry).
  virtual void mergeSpans(Pgids ids) = 0;

  // The pending groups themselves.
  virtual const PendingMap& pendingPageIds() = 0;

  // Releases the whole groups of freeing transactions up to `txid`.
  virtual void release(Txid txid) = 0;

  // Releases pending ids both allocated and freed within begin..end (inclusive).
  virtual void releaseRange(Txid begin, Txid end) = 0;
};

// Exactly "hashmap" (byte for byte) gives the hash-map kind; any other value,
// including "array" and "", the array kind.
std::unique_ptr<Interface> newFreelist(std::string_view freelistType);

// The bookkeeping common to both kinds; each kind derives from it and supplies
// the five kind operations.
class Shared : public Interface {
 public:
  void AddReadonlyTXID(Txid tid) override;
  void Copyall(std::span<Pgid> dst) override;
  std::size_t Count() override;
  std::size_t EstimatedWritePageSize() override;
  void Free(Txid txid, common::Page page) override;
  bool Freed(Pgid id) override;
  void NoSyncReload(std::span<const Pgid> ids) override;
  std::size_t PendingCount() override;
  void Read(common::Page page) override;
  void ReleasePendingPages() override;
  void Reload(common::Page page) override;
  void RemoveReadonlyTXID(Txid tid) override;
  void Rollback(Txid txid) override;
  void Write(common::Page page) override;
  const PendingMap& pendingPageIds() override { return pending_; }
  void release(Txid txid) override;
  void releaseRange(Txid begin, Txid end) override;

  // Read-only views of the state, for inspection.
  const std::vector<Txid>& readonlyTXIDs() const { return readonlyTXIDs_; }
  const std::unordered_map<Pgid, Txid>& allocs() const { return allocs_; }
  const PgidSet& cache() const { return cache_; }

 protected:
  Shared() = default;

  // Every pending id, ascending.
  Pgids sortedPendingIds();

  // Rebuilds `cache` from the free ids and every pending id.
  void reindex();

  // Records that `txid` took the run starting at `first` and removes its `n`
  // pages from `cache`. The kinds call this for every successful allocation.
  void noteAllocated(Txid txid, Pgid first, std::size_t n);

 private:
  std::vector<Txid> readonlyTXIDs_;        // open readers, duplicates allowed, no order
  std::unordered_map<Pgid, Txid> allocs_;  // first page of an allocated run -> its transaction
  PgidSet cache_;                          // every free and pending id
  PendingMap pending_;                     // pending groups by freeing transaction
};

}  // namespace tembra::freelist
