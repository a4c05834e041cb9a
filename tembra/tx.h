// A transaction: a consistent view of the database (read-only), or the one
// read-write transaction that changes it and commits the change durably.
//
// Invariants:
//  1. A transaction is open from its admission until close(); "closed" means
//     exactly `db == nullptr`. There is no way back.
//  2. The read-write transaction holds the handle's rwlock for all of its open
//     life and is the handle's `rwtx` for the same span.
//  3. A read-only transaction holds the handle's mmaplock shared for all of its
//     open life and is registered with the free-page list under its txid.
//  4. No page that the last durable meta or an open reader can reach is ever
//     written: changed nodes go to pages this transaction allocated (`pages`).
//
// A Tx is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tembra/errors/errors.h"
#include "tembra/rwmutex.h"
#include "tembra/tx_check.h"

namespace tembra::common {
using Pgid = std::uint64_t;
using Txid = std::uint64_t;
class Page;
class Meta;
}  // namespace tembra::common

namespace tembra {

class DB;
class Bucket;
template <class>
class TxInternals;
class TxStatsInternals;
class Writer;
struct WriteToResult;

// The counters of one transaction. Every field is read with an atomic load and
// changed with an atomic add; the accessors are Get<Field> / Inc<Field>. The
// three *Time fields count nanoseconds.
class TxStats {
 public:
  TxStats() = default;
  TxStats(const TxStats& other);
  TxStats& operator=(const TxStats& other);

#define TEMBRA_TXSTATS_COUNTER(Name)                                                \
  std::int64_t Get##Name() const { return Name.load(std::memory_order_relaxed); } \
  void Inc##Name(std::int64_t delta) { Name.fetch_add(delta, std::memory_order_relaxed); }
#define TEMBRA_TXSTATS_DURATION(Name)                                                     \
  std::chrono::nanoseconds Get##Name() const { return atomicLoadDuration(Name); }          \
  void Inc##Name(std::chrono::nanoseconds delta) { atomicAddDuration(Name, delta); }

  TEMBRA_TXSTATS_COUNTER(PageCount)
  TEMBRA_TXSTATS_COUNTER(PageAlloc)
  TEMBRA_TXSTATS_COUNTER(CursorCount)
  TEMBRA_TXSTATS_COUNTER(NodeCount)
  TEMBRA_TXSTATS_COUNTER(NodeDeref)
  TEMBRA_TXSTATS_COUNTER(Rebalance)
  TEMBRA_TXSTATS_DURATION(RebalanceTime)
  TEMBRA_TXSTATS_COUNTER(Split)
  TEMBRA_TXSTATS_COUNTER(Spill)
  TEMBRA_TXSTATS_DURATION(SpillTime)
  TEMBRA_TXSTATS_COUNTER(Write)
  TEMBRA_TXSTATS_DURATION(WriteTime)

#undef TEMBRA_TXSTATS_COUNTER
#undef TEMBRA_TXSTATS_DURATION

  // These counters minus those of `other`, an earlier snapshot: what happened
  // in between.
  TxStats Sub(const TxStats& other) const;

 private:
  // The handle and its transactions sum their counters; tests through
  // TxStatsInternals (tembra/internal/access.h).
  friend class DB;
  friend class Tx;
  friend class TxStatsInternals;

  // Adds every counter of `other` to this record (atomically, field by field).
  void add(const TxStats& other);

  static std::chrono::nanoseconds atomicLoadDuration(const std::atomic<std::int64_t>& v) {
    return std::chrono::nanoseconds(v.load(std::memory_order_relaxed));
  }
  static void atomicAddDuration(std::atomic<std::int64_t>& v, std::chrono::nanoseconds d) {
    v.fetch_add(d.count(), std::memory_order_relaxed);
  }

  std::atomic<std::int64_t> PageCount{0};      // pages allocated
  std::atomic<std::int64_t> PageAlloc{0};      // bytes allocated
  std::atomic<std::int64_t> CursorCount{0};    // cursors created
  std::atomic<std::int64_t> NodeCount{0};      // nodes materialised
  std::atomic<std::int64_t> NodeDeref{0};      // nodes dereferenced before a remap
  std::atomic<std::int64_t> Rebalance{0};      // node rebalances
  std::atomic<std::int64_t> RebalanceTime{0};  // ns spent rebalancing at commit
  std::atomic<std::int64_t> Split{0};          // node splits
  std::atomic<std::int64_t> Spill{0};          // nodes spilled into pages
  std::atomic<std::int64_t> SpillTime{0};      // ns spent spilling at commit
  std::atomic<std::int64_t> Write{0};          // write calls issued to the file
  std::atomic<std::int64_t> WriteTime{0};      // ns spent writing at commit
};

// Database-wide statistics (DB::Stats()).
struct Stats {
  tembra::TxStats TxStats;         // sum over every closed transaction
  std::int64_t FreePageN = 0;      // free pages when the last writer closed
  std::int64_t PendingPageN = 0;   // pending pages at the same moment
  std::int64_t FreeAlloc = 0;      // (FreePageN + PendingPageN) x page size, bytes
  std::int64_t FreelistInuse = 0;  // estimated stored size of the free-page list, bytes
  std::int64_t TxN = 0;            // read-only transactions admitted so far
  std::int64_t OpenTxN = 0;        // read-only transactions open now

  // The activity since `other`, an earlier snapshot: TxStats and TxN as
  // differences; the free-page figures and OpenTxN as they stand in this one.
  Stats Sub(const Stats& other) const;
};

// A dirty page buffer of the read-write transaction: (overflow + 1) x page
// size bytes, zero except what the transaction wrote into it.
using PageBuffer = std::unique_ptr<char[]>;

class Tx {
 public:
  // Transactions are made by DB::Begin (and DB::Update / DB::View).
  Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Destroying an open transaction rolls it back (with Rollback's semantics;
  // a managed one is rolled back by its DB::Update).
  ~Tx();

  // Makes the changes of the read-write transaction durable and closes it.
  // Errors: ErrTxClosed (already closed), ErrTxNotWritable (a read-only
  // transaction, which stays open), or the error of the failing allocation,
  // growth, write or flush (the transaction is rolled back and the previous
  // commit stays current). When the meta page write or its flush failed, the
  // handle also refuses every further transaction with an error wrapping
  // ErrReopenRequired until it is reopened.
  // Fatal: "managed tx commit not allowed" inside DB::Update.
  errors::Error Commit();

  // Ends the transaction without committing. Errors: ErrTxClosed.
  // Fatal: "managed tx rollback not allowed" inside DB::Update.
  errors::Error Rollback();

  // The nested bucket `name` of the root bucket, created when missing.
  // Errors: those of Bucket::CreateBucketIfNotExists.
  std::expected<tembra::Bucket*, errors::Error> CreateBucketIfNotExists(std::string_view name);

  // A new top-level bucket `name`. Errors: those of Bucket::CreateBucket
  // (ErrBucketExists when it exists).
  std::expected<tembra::Bucket*, errors::Error> CreateBucket(std::string_view name);

  // The root bucket's nested bucket `name`, or nullptr (absent, or a plain
  // value). Valid while the transaction is open.
  tembra::Bucket* Bucket(std::string_view name);

  // Removes the top-level bucket `name` with everything in it. Errors: those
  // of Bucket::DeleteBucket (ErrBucketNotFound when it is absent).
  [[nodiscard]] errors::Error DeleteBucket(std::string_view name);

  // Calls `fn` with every top-level bucket's name and bucket, in name order;
  // the first non-empty error of `fn` is returned at once. ErrTxClosed once
  // closed. `fn` may create and delete top-level buckets: the walk goes on
  // after the name it last showed.
  [[nodiscard]] errors::Error ForEach(
      const std::function<errors::Error(std::string_view name, tembra::Bucket* b)>& fn);

  // The meta's txid, or -1 when closed.
  std::int64_t ID() const;
  // Database size in bytes as this transaction sees it: page size x
  // high-water mark; 0 once closed.
  std::int64_t Size() const;
  bool Writable() const { return writable; }
  // The root bucket, whose nested buckets are the top-level buckets. Owned by
  // the transaction; once closed, an empty bucket whose operations report
  // ErrTxClosed. Its sequence counter is not stored: a commit keeps only the
  // root page of its header.
  tembra::Bucket* Root() const { return root.get(); }
  // True when this transaction's view stores a free-page list page (a file
  // last committed with NoFreelistSync stores none); false once closed.
  bool FreelistStored() const;
  // A copy of this transaction's counters as they stand now; also after it
  // closed.
  TxStats Stats() const { return stats; }

  // ---- Consistency check and backup copy (tx_check.h, tx_copy.h) ----

  // Starts the consistency check of this transaction's view in a task of its
  // own and returns at once; the findings arrive on the returned queue, which
  // is closed after the last one. Options apply in order after the defaults
  // (hexadecimal keys, whole database). Keep the transaction open, and do not
  // use it, until the queue is closed or dropped; dropping the queue early
  // stops the walk and waits for its task.
  CheckQueue Check(std::vector<CheckOption> options = {});

  // Streams a complete database file as this transaction sees it to `w`: two
  // fresh meta pages (txid T and T - 1) and then pages 2 to the high-water mark
  // read from the file. Returns the bytes written and the first error.
  WriteToResult WriteTo(Writer& w);

  // Writes that copy into the file at `path` (created with `mode`, its former
  // content replaced) and flushes it. A failed copy removes the file. Errors:
  // ErrTxClosed, the open, write, flush and close errors, and "copy target
  // (PATH) is the database file itself" (nothing is touched then).
  errors::Error CopyFile(const std::string& path, mode_t mode);

  // Open flags for the backup copy's reopen of the file; 0 uses the handle's file.
  std::int64_t WriteFlag = 0;

 private:
  // ---- Engine-internal (used by the tree, commit, check and backup units) ----
  // The engine's units over transactions; their helper functions and tests
  // through TxInternals (tembra/internal/access.h).
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  friend struct node;
  template <class>
  friend class TxInternals;

  // Sets up a new transaction on `db` (called with db.metalock held).
  // `snapshot`: the meta to copy instead of the current one (a reader beside
  // a writer of another process chose and published it).
  void init(DB* d, const common::Meta* snapshot = nullptr);
  // Rollback without reloading the free-page list, unless a commit of this
  // transaction began allocating (then as rollback()).
  void nonPhysicalRollback();
  // Rollback that reloads the free-page list from the file (or rebuilds it by a
  // scan when none is stored).
  void rollback();
  // Releases locks, merges statistics and clears references.
  void close();

  // The page `id` as this transaction sees it: its own dirty buffer first,
  // otherwise the mapping, checked by DB::pageWithin against this
  // transaction's high-water mark. Fatal when the id lies at or beyond the
  // mapping or the high-water mark, when the page does not identify itself
  // (FastCheck), or when its header announces more than its pages hold.
  common::Page page(common::Pgid id);

  // `count` contiguous pages for the read-write transaction; the buffer is
  // kept in `pages` and its view returned.
  std::expected<common::Page, errors::Error> allocate(int count);

  // Depth-first, pre-order walk of the pages under `id`: fn(page, depth, stack)
  // with stack = ids from `id` down to this page. Descends branch pages only.
  using PageVisitor = std::function<void(common::Page, int, const std::vector<common::Pgid>&)>;
  void forEachPage(common::Pgid id, const PageVisitor& fn);
  void forEachPageInternal(std::vector<common::Pgid>& stack, const PageVisitor& fn);

  // Copies `bytes` into the transaction's arena; the returned view stays valid
  // until the transaction object is destroyed. Empty input gives an empty view.
  std::string_view ownBytes(std::string_view bytes);
  // Copies `a` and `b` into the arena as one piece (a put's key and value):
  // the views of the two copies, valid as ownBytes' are.
  std::pair<std::string_view, std::string_view> ownBytes(std::string_view a, std::string_view b);

  // The messages of the consistency check run by a StrictMode commit, in
  // arrival order; empty when the transaction's view is consistent.
  std::vector<std::string> strictModeFindings();

  // Commit steps.
  errors::Error commit();
  errors::Error commitFreelist();
  errors::Error write();
  errors::Error writeMeta();

  // Called by the spill once the dirty page `id` holds its final bytes (a
  // node is written into it after its children). Once the finished pages hold
  // DB::spillWriteBytes or more, they are written to the file in ascending id
  // order, leave `pages` (Tx::page then reads them through the mapping) and
  // their buffers are recycled; all of this happens before the commit's first
  // flush. The write stops at a multiple of DB::spillWriteAlign: the pages
  // beyond it, and the rest of a page across it, wait for the next write.
  // Unless NoSync, finished pages are written already once
  // DB::spillWritebackBytes of them lie below such a multiple, and
  // the storage is asked to start writing what was written, with one
  // request from its first byte to its last (File::StartWriteback), so that the device works while the spill goes
  // on; a failure of that request is ignored, the data flush reports any
  // error of those writes.
  // Errors: the failing write's; the commit then fails and rolls back.
  errors::Error pageFinal(common::Pgid id);

  bool writable = false;
  // Set while DB::Update runs its function with this transaction.
  bool managed = false;
  // Set once Commit starts spilling (allocating pages): from then on every
  // rollback reloads the free-page list.
  bool commitStarted = false;
  // The database; nullptr once closed.
  DB* db = nullptr;
  // Private copy of the current meta taken at admission; absent once closed.
  std::unique_ptr<common::Meta> meta;
  // The root bucket (owned).
  std::unique_ptr<tembra::Bucket> root;
  // Read-write transaction only: dirty page buffers by first page id.
  std::optional<std::unordered_map<common::Pgid, PageBuffer>> pages;
  TxStats stats;
  // Run in order after a successful commit.
  std::vector<std::function<void()>> commitHandlers;

  // Read-only transaction beside a writer of another process: its slot in
  // the table of readers; -1 otherwise.
  int readerSlot = -1;
  // Read-only transaction: the thread that began it.
  std::thread::id beganOn;
  // Lock holds for the transaction's life (invariants 2 and 3).
  std::unique_lock<Mutex> rwHold;
  std::shared_lock<RWMutex> mmapHold;

  // The root bucket of a closed transaction's open life, kept so that bucket
  // pointers handed out stay valid (their operations report ErrTxClosed).
  std::unique_ptr<tembra::Bucket> retiredRoot_;
  // Sorts `bufs` by page id and writes them with as few calls as the rules of
  // write() allow; the first failing call's error is returned at once. Of
  // the page cutPage_ only the bytes from cutDone_ on are written; of the page
  // `stopPage` (0: none) only those before byte `stopAt` of the page.
  errors::Error writeBuffers(std::vector<PageBuffer>& bufs, common::Pgid stopPage = 0,
                             std::size_t stopAt = 0);
  // Returns the one-page buffers of `bufs` to the pool, zero-filled.
  void recycle(std::vector<PageBuffer>& bufs);
  // Pages handed over by pageFinal and not yet written, and their bytes.
  std::vector<common::Pgid> finalPages_;
  std::size_t finalBytes_ = 0;
  // Of finalBytes_, those below finalCut_, the multiple of
  // DB::spillWriteAlign at which the next write of finished pages ends.
  std::size_t finalCut_ = 0;
  std::size_t finalBelow_ = 0;
  // The lowest and highest of finalPages_ (when it is not empty).
  common::Pgid finalLow_ = 0;
  common::Pgid finalHigh_ = 0;
  // The finished page that a spill write cut at an aligned offset (0: none)
  // and how many of its bytes are written; it stays dirty until the rest is.
  common::Pgid cutPage_ = 0;
  std::size_t cutDone_ = 0;
  // Set when a write of finished pages during the spill failed.
  bool spillWriteFailed_ = false;
  // `n` > 0 bytes of the arena for ownBytes to fill.
  char* arenaTake(std::size_t n);
  // The byte arena of ownBytes: blocks that never move.
  std::vector<std::unique_ptr<char[]>> arena_;
  std::size_t arenaLeft_ = 0;
  char* arenaNext_ = nullptr;
};

}  // namespace tembra
