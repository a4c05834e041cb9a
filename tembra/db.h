// The database handle: one file of fixed-size pages, opened, locked against
// other processes, mapped read-only into memory and closed; page allocation and
// file growth; admission of transactions.
//
// Invariants of an open handle (opened == true):
//  1. The file is open and flock-ed (exclusive when writable, shared when
//     read-only), and a mapping with at least one valid meta page is in place,
//     unless a remap failed after releasing the old one (then data == nullptr
//     and admissions fail with ErrInvalidMapping).
//  2. The mapping lies at the start of an address-space reservation when one
//     could be made (Options::MmapReserve). While it fits there, mmap() grows
//     it in place: the added range is mapped behind it, nothing moves, datasz
//     only rises, and no lock that readers hold is taken. Otherwise the
//     mapping is replaced by mmap() holding mmaplock exclusively, so no
//     read-only transaction is open across such a remap.
//  3. Lock order: rwlock, mmaplock, metalock; statlock is taken last and never
//     held while another of them is taken. A reader being admitted waits for
//     mmaplock (behind a waiting remap) holding nothing else.
//  4. The length of the file is at least the current meta's high-water mark x
//     pageSize (checked at every mapping).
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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tembra/errors/errors.h"
#include "tembra/rwmutex.h"
#include "tembra/stovar_unix.h"
#include "tembra/tx.h"

namespace tembra::freelist {
class Interface;
}  // namespace tembra::freelist

namespace tembra {

class Logger;
template <class>
class DBInternals;
class ReaderTable;

// The engine's error values, under the main unit as well (all but
// ErrMaxSizeReached, which only tembra::errors offers).
using errors::ErrBucketExists;
using errors::ErrBucketNameRequired;
using errors::ErrBucketNotFound;
using errors::ErrChecksum;
using errors::ErrDatabaseNotOpen;
using errors::ErrDatabaseReadOnly;
using errors::ErrFreePagesNotLoaded;
using errors::ErrIncompatibleValue;
using errors::ErrInvalid;
using errors::ErrInvalidMapping;
using errors::ErrNestingTooDeep;
using errors::ErrKeyRequired;
using errors::ErrKeyTooLarge;
using errors::ErrTimeout;
using errors::ErrTxClosed;
using errors::ErrTxNotWritable;
using errors::ErrValueTooLarge;
using errors::ErrVersionMismatch;

// Wrapped by every admission and commit error of a handle whose meta page write
// or flush failed: "database must be reopened". Such a handle refuses every
// further transaction; reopening decides from what is on disk.
extern const errors::Error ErrReopenRequired;

// Returned (wrapped by the commit's allocation error) when the read-write
// transaction must grow the mapping while a read-only transaction that the
// same thread began is open: the remap would wait for it for ever. The
// commit fails and is rolled back; end the reader first, or give the file a
// larger Options::InitialMmapSize. Also returned, as it is, by a Batch call
// from such a thread whose wait for the writer lock meets another writer's
// remap waiting for the readers (see Batch).
extern const errors::Error ErrRemapWaitsForOwnReader;

// Free-page list kinds: "hashmap" selects the hash-map kind, any other value
// the array kind.
using FreelistType = std::string;
inline constexpr const char* FreelistArrayType = "array";
inline constexpr const char* FreelistMapType = "hashmap";

// Growth step of the file above 16 MiB of mapping.
inline constexpr std::int64_t DefaultAllocSize = 16 * 1024 * 1024;
// The largest mapping, and the mapping growth step above 1 GiB.
inline constexpr std::int64_t MaxMapSize = 0xFFFFFFFFFFFF;
inline constexpr std::int64_t MaxMmapStep = 1 << 30;

// The address space a handle reserves for its mapping when neither
// Options::MmapReserve nor MaxSize says otherwise: 64 GiB (no memory is
// committed for it).
inline constexpr std::int64_t DefaultMmapReserve = std::int64_t{64} << 30;

// Group commit (DB::Batch): the most calls one gathered transaction takes, and
// the longest a gathered transaction waits for calls to join it.
inline constexpr int DefaultMaxBatchSize = 1000;
inline constexpr std::chrono::nanoseconds DefaultMaxBatchDelay = std::chrono::milliseconds(10);

// How a database is opened. Defaults are those of DefaultOptions.
struct Options {
  // How long Open waits for the file lock; 0 waits without end.
  std::chrono::nanoseconds Timeout{0};
  // File growth neither truncates nor syncs.
  bool NoGrowSync = false;
  // Commits do not store the free-page list; it is rebuilt by a scan when needed.
  bool NoFreelistSync = false;
  // Load the free-page list during Open (always in effect when writable).
  bool PreLoadFreelist = false;
  // Free-page list kind ("array" or "hashmap").
  tembra::FreelistType FreelistType = FreelistArrayType;
  // Open without write access and with a shared lock.
  bool ReadOnly = false;
  // Extra flags for the mmap call.
  int MmapFlags = 0;
  // Smallest size of the first mapping, bytes.
  std::int64_t InitialMmapSize = 0;
  // Page size of a newly created file; 0 = the operating system's page size.
  // Any other value must be a power of two from 128 to 2^30: Open refuses
  // others (for any file) with an error wrapping ErrInvalid, creating nothing.
  std::int64_t PageSize = 0;
  // Largest size the file may grow to; 0 or less = no limit.
  std::int64_t MaxSize = 0;
  // Commits skip the data flushes.
  bool NoSync = false;
  // How the file is opened; empty = OpenOsFile.
  OpenFileFunc OpenFile;
  // Keep the mapped part of the file locked in memory.
  bool Mlock = false;
  // Where the engine logs (not owned; must outlive the handle); nullptr = discard.
  tembra::Logger* Logger = nullptr;
  // Do not keep database-wide statistics.
  bool NoStatistics = false;

  // Group commit (DB::Batch). A gathered transaction commits once it holds
  // MaxBatchSize calls (0 or less: DefaultMaxBatchSize, 1000), once
  // MaxBatchDelay (DefaultMaxBatchDelay, 10 ms; 0 or less: no wait) has passed
  // since its first call, or as soon as it holds as many calls as the
  // transaction gathered before it. Its first caller takes the writer lock
  // first (calls that arrive while it waits for it join), then runs the
  // functions of the calls as they join, watching for them for up to 0.5 ms
  // before it sleeps, so that neither the functions nor its own wake-up delay
  // the commit. The writer lock is held while the transaction gathers.
  int MaxBatchSize = DefaultMaxBatchSize;
  std::chrono::nanoseconds MaxBatchDelay = DefaultMaxBatchDelay;

  // Address space reserved, once per handle, for the mapping to grow into in
  // place, bytes. 0: from MaxSize when that is set (the mapping size that
  // holds it), otherwise DefaultMmapReserve; never below the first mapping,
  // and at most half of what RLIMIT_AS leaves. Negative: no reservation.
  // While the mapping grows inside its reservation, growth waits for no
  // reader; past it (or without one) the file is remapped, which waits for
  // every read-only transaction of the handle, and a new reservation twice
  // the new mapping's size is tried.
  std::int64_t MmapReserve = 0;

  // "{Timeout: 0s, NoGrowSync: false, ...}" with every field in order.
  std::string String() const;
};

// The same text for a possibly absent record: "{}" for nullptr.
std::string OptionsString(const Options* options);

// The options Open uses when none are given.
extern const Options DefaultOptions;

class DB {
 public:
  DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the handle when still open (errors dropped). Every transaction
  // must have ended, or been destroyed, before the handle is destroyed.
  ~DB();

  // Opens (creating with `mode` when missing, unless ReadOnly) the database
  // file at `path`. `options` may be nullptr (DefaultOptions). On error no
  // handle is returned and all that was acquired has been released.
  // An existing file is opened as it is (a symbolic link to it is followed);
  // a missing one is created with O_CREAT | O_EXCL | O_NOFOLLOW, so a link
  // to nothing creates nothing at its target (the open's EEXIST error). The
  // file is opened with O_NONBLOCK, which is cleared once it proved to be a
  // regular file.
  // Errors: the open call's error; ErrTimeout (lock not obtained in time);
  // ErrInvalid (no readable meta page, a file shorter than its meta says, an
  // invalid Options::PageSize, or damage met while loading the free-page list;
  // wrapped, naming it: not a regular file, an empty file opened read-only,
  // a file too short for two meta pages);
  // ErrVersionMismatch / ErrChecksum (no valid meta page); I/O errors.
  // Open never raises the fatal error: damage it meets (a free-page list that
  // names a page twice, say) is an error wrapping ErrInvalid that names it.
  static std::expected<std::unique_ptr<DB>, errors::Error> Open(const std::string& path,
                                                                mode_t mode,
                                                                const Options* options);

  // Waits for every open transaction, then unmaps, unlocks and closes the file.
  // A thread that holds an open transaction must not call it (it would wait
  // for itself). A batch (see Batch) that is gathering calls stops waiting
  // for more: it commits the calls it holds, and Close waits for that commit;
  // so does a batch that began before Close took the writer lock. A call of
  // a batch that begins after that fails with ErrDatabaseNotOpen. A second
  // call returns no error. Errors: "unmap error: ...",
  // "stovar.Close(): funlock error: ...", "db file close: ..." (the first).
  errors::Error Close();

  // Begins a transaction; at most one writable one exists at a time (a second
  // Begin(true) waits). An open transaction that is destroyed rolls back.
  // Errors: ErrDatabaseReadOnly (writable on a read-only handle, no lock
  // taken), ErrDatabaseNotOpen, ErrInvalidMapping, an error wrapping
  // ErrReopenRequired.
  // Fatal: "stovar.DB.meta(): invalid meta pages" when neither meta page in
  // the mapping is valid (the file was damaged while open); the attempt holds
  // no lock afterwards.
  // While the mapping grows in place (see Options::MmapReserve) no writer
  // waits for a reader. Only a full remap (no reservation, or one outgrown)
  // waits for every read-only transaction: a thread holding a read-only
  // transaction must then not wait for a writer whose allocation remaps the
  // file, and so must not begin a second transaction while such a writer may
  // be at work: once a remap waits, every new reader waits for it. When that
  // writer is the thread's own, its commit fails with
  // ErrRemapWaitsForOwnReader instead. Sync and the end of a transaction
  // never wait for a remap.
  std::expected<std::unique_ptr<Tx>, errors::Error> Begin(bool writable);

  // Runs `fn` in a managed read-write transaction and commits when it returns
  // no error; an error from `fn` is returned unchanged after a rollback. A
  // FatalError raised inside `fn` or the commit propagates after the
  // transaction was rolled back (the writer lock is free again).
  errors::Error Update(const std::function<errors::Error(Tx&)>& fn);

  // Group commit: runs `fn` in a managed read-write transaction shared with
  // the calls of other threads gathered meanwhile (see Options::MaxBatchSize
  // and MaxBatchDelay), in the order they arrived, and commits them together
  // with one durable commit. Returns no error once that commit succeeded;
  // the commit's error, or the admission's, to every call of the transaction
  // when it fails. When `fn` returns an error beside others, the functions
  // of the calls after it still run; the shared transaction is then rolled
  // back and runs once more without every call whose function failed (a
  // throwing function ends the round at once: the calls after it run in the
  // next one), and `fn` then runs alone in its own transaction as Update runs
  // it: its result (its error, its exception, or the success of its solo
  // commit) is what this call returns. So `fn` may run more than once, and
  // must be harmless to repeat: it must not act outside the transaction (or
  // only in ways that may be repeated), and must not keep state that a re-run
  // would find changed. Close ends a gathering transaction: it commits the
  // calls it holds (see Close). `fn` runs on the thread of the call that leads the
  // transaction, which need not be the caller's; the caller waits meanwhile.
  // `fn` must not begin a read-write transaction or call Update or Batch (it
  // would wait for itself). Safe to call from many threads.
  //
  // A thread that holds a read-only transaction of this handle does not join
  // a shared transaction (a remap of its commit would wait for that reader,
  // and the reader for the commit): `fn` runs alone, as Update runs it, and
  // the call returns ErrRemapWaitsForOwnReader when its own commit must remap
  // (wrapped) or when, while it waits for the writer lock, another writer's
  // remap waits for the readers; the other calls commit as usual.
  //
  // Each gathered transaction pays the commit's two flushes, and the next one
  // starts only after them: its functions see the state the previous one
  // committed, and the single writer holds the writer lock until its meta page
  // is durable. Callers that arrive meanwhile gather for the next transaction,
  // so a transaction is as large as the callers that are not waiting on the
  // previous one.
  errors::Error Batch(const std::function<errors::Error(Tx&)>& fn);

  // Runs `fn` in a managed read-only transaction, rolled back when `fn`
  // returns; returns `fn`'s error. Views read inside are valid only within `fn`.
  errors::Error View(const std::function<errors::Error(Tx&)>& fn);

  // "DB<\"path\">" and "stovar.DB{path:\"path\"}".
  std::string String() const;
  std::string GoString() const;

  // The handle's logger; getDiscardLogger() when none was given.
  tembra::Logger* Logger() const;

  // The file's path ("" once closed).
  const std::string& Path() const { return path; }
  bool IsReadOnly() const { return readOnly; }
  // The file's page size in bytes.
  int PageSize() const { return pageSize; }
  // The descriptor of the open database file, -1 once closed: for fstat and
  // the like. The handle owns it; it must not be closed, locked or written.
  int Fd() const { return file ? file->Fd() : -1; }
  // The addresses through which the file's pages are read: the whole
  // address-space reservation the mapping lies in when there is one (its part
  // beyond the mapping faults too), else the mapping; empty when nothing is
  // mapped. For a program that guards its reads against another process
  // truncating the file (a read of a page past its new end raises SIGBUS).
  std::span<const char> MappedRange() const {
    if (dataref == nullptr || mappedSize() <= 0) return {};
    if (reserved != nullptr) return {reserved, static_cast<std::size_t>(reservedsz)};
    return {dataref, static_cast<std::size_t>(mappedSize())};
  }

  // A copy of the database-wide statistics (zero when statistics are off).
  tembra::Stats Stats();

  // Flushes the file's data to stable storage (fdatasync), making durable the
  // commits made with NoSync. Errors: ErrDatabaseNotOpen once closed; the
  // flush's error. Holds metalock during the flush, so transactions beginning
  // meanwhile wait for it; it never waits for a remap.
  errors::Error Sync();

  // ---- Settings: set from Options by Open; may be changed between transactions ----

  // When set, every commit runs the consistency check. Open leaves it false.
  bool StrictMode = false;
  bool NoSync = false;
  bool NoFreelistSync = false;
  tembra::FreelistType FreelistType = FreelistArrayType;
  bool NoGrowSync = false;
  bool PreLoadFreelist = false;
  int MmapFlags = 0;
  std::int64_t AllocSize = DefaultAllocSize;
  std::int64_t MaxSize = 0;
  bool Mlock = false;
  // Group commit (see Batch and Options::MaxBatchSize).
  int MaxBatchSize = DefaultMaxBatchSize;
  std::chrono::nanoseconds MaxBatchDelay = DefaultMaxBatchDelay;

 private:
  // ---- Engine-internal ------------------------------------------------------
  // The engine's units over the handle; their helper functions and tests
  // through DBInternals (tembra/internal/access.h).
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  friend struct node;
  template <class>
  friend class DBInternals;

  // Open's steps after the handle's fields are set.
  errors::Error open(const std::string& filePath, mode_t mode, const Options& opts);
  errors::Error close();
  errors::Error mmap(std::int64_t minsz);
  std::expected<std::int64_t, errors::Error> mmapSize(std::int64_t size) const;
  std::expected<std::int64_t, errors::Error> fileSize();
  errors::Error munmap();
  void invalidate();
  // The current meta: the valid one with the higher txid (meta 0 on a tie).
  // Fatal "stovar.DB.meta(): invalid meta pages" when neither validates.
  common::Meta* meta();
  bool hasSyncedFreelist();
  void loadFreelist();
  // Page ids from 2 to the high-water mark that no bucket reaches, ascending.
  std::vector<common::Pgid> freepages();
  errors::Error init();
  std::expected<int, errors::Error> getPageSize();
  struct PageSizeProbe {
    int pageSize = 0;
    bool metaCanRead = false;
    errors::Error err;
  };
  PageSizeProbe getPageSizeFromFirstMeta();
  PageSizeProbe getPageSizeFromSecondMeta();

  std::expected<PageBuffer, errors::Error> allocate(common::Txid txid, int count);
  errors::Error grow(std::int64_t sz);
  std::int64_t growSize(std::int64_t mmapSz, std::int64_t growSz) const;
  errors::Error mlock(std::int64_t fileSize);
  errors::Error munlock(std::int64_t fileSize);
  errors::Error mrelock(std::int64_t fileSizeFrom, std::int64_t fileSizeTo);
  common::Page page(common::Pgid id);
  // Page `id` of the mapping, checked before any of its content is used: it
  // lies within the mapping, it and its overflow pages lie below `hwm`, it
  // identifies itself (FastCheck) and what its header announces fits its pages
  // (Page::CheckExtent). Fatal otherwise ("page %d is beyond the mapped size:
  // ...", "page %d: ...").
  common::Page pageWithin(common::Pgid id, common::Pgid hwm);
  // Loads the free-page list from the stored free-list page `id` of a meta with
  // high-water mark `hwm` (Read, or Reload when `reload`), after checking the
  // page as pageWithin does and that every id it lists lies in [2, hwm) and is
  // listed once. Fatal otherwise, naming the page.
  void readFreelist(common::Pgid id, common::Pgid hwm, bool reload);
  common::Page pageInBuffer(char* buf, common::Pgid id) const;

  std::expected<std::unique_ptr<Tx>, errors::Error> beginTx();
  // With `yieldToReaderWait`, the wait for the writer lock gives up once a
  // remap or Close waits for every read-only transaction (readersAwaited):
  // ErrRemapWaitsForOwnReader (ErrDatabaseNotOpen for Close). For a thread
  // that holds a read-only transaction, which such a wait would never see
  // end.
  std::expected<std::unique_ptr<Tx>, errors::Error> beginRWTx(bool yieldToReaderWait = false);
  void removeTx(Tx* tx);

  // One-page buffers: zero-filled, pageSize bytes.
  PageBuffer getPoolPage();
  void putPoolPage(PageBuffer buf);

  // Set by a failed meta page write: every later admission is refused.
  // Guarded by metalock.
  errors::Error reopenRequired;

  tembra::Logger* logger = nullptr;
  std::string path;
  OpenFileFunc openFile;
  std::unique_ptr<File> file;
  // The whole current mapping (dataref/datasz), its first byte (data).
  // datasz only grows while transactions are open (mapping in place); readers
  // load it atomically (std::atomic_ref), the writer stores it so.
  char* dataref = nullptr;
  char* data = nullptr;
  std::int64_t datasz = 0;
  // The address-space reservation the mapping lies at the start of
  // (reserved == data), or nullptr. Changed only by a full remap or close.
  char* reserved = nullptr;
  std::int64_t reservedsz = 0;
  // The reservation size asked for (Options::MmapReserve resolved; negative:
  // none), and whether the fall-back to a full remap has been logged.
  std::int64_t reserveWant = 0;
  bool remapLogged = false;
  bool reservedBefore = false;
  // The table of readers in other processes (lock file "FILE-lock"): the
  // writer's, holding the marker, or that of a read-only handle that reads
  // beside a writer of another process (beside set: no file lock is held).
  std::unique_ptr<ReaderTable> readerTable;
  bool beside = false;
  // Read-only open: the shared file lock, or a place beside a writer of this
  // engine; retried every flockRetryTimeout until `timeout`.
  errors::Error lockForReading(std::chrono::nanoseconds timeout);
  // Writable open: waits until no reader of another process reads a
  // snapshot older than the current meta (ErrTimeout after `timeout`).
  errors::Error waitForOlderReaders(std::chrono::nanoseconds timeout);
  // Beside a writer: chooses the current meta into `out` with its txid
  // published in `slot` and confirmed; false when no stable meta was found.
  bool chooseSnapshot(int slot, common::Meta* out);
  // Grows the mapping in place to hold `minsz` (as mmap does); nullopt when
  // that is not possible (no reservation, or outgrown) and a full remap is
  // needed.
  std::optional<errors::Error> mmapInPlace(std::int64_t minsz);
  // The file's size and the size of the mapping that holds it and `minsz`
  // (as mmapSize gives it); a failure is logged.
  std::expected<std::pair<std::int64_t, std::int64_t>, errors::Error> mappingSizes(
      std::int64_t minsz);
  // Reserves address space for a mapping of `target` bytes (see
  // Options::MmapReserve); leaves `reserved` empty when it cannot.
  void reserveFor(std::int64_t target);
  // datasz, loaded atomically (safe beside a growth in place).
  std::int64_t mappedSize() const {
    return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(datasz))
        .load(std::memory_order_acquire);
  }
  common::Meta* meta0 = nullptr;
  common::Meta* meta1 = nullptr;
  int pageSize = 0;
  bool opened = false;
  Tx* rwtx = nullptr;                    // Guarded by rwlock.
  // How many read-only transactions each thread began and has not ended.
  // Guarded by metalock.
  std::unordered_map<std::thread::id, int> readerThreads;
  std::unique_ptr<tembra::Stats> stats;  // Guarded by statlock.
  std::unique_ptr<freelist::Interface> freelist;
  std::once_flag freelistLoad;
  // The pool of one-page buffers.
  std::mutex pagePoolMu;
  std::vector<PageBuffer> pagePool;  // Guarded by pagePoolMu.

  Mutex rwlock;
  Mutex metalock;
  RWMutex mmaplock;
  std::shared_mutex statlock;

  struct Ops {
    // Positioned write of the file: (bytes, offset) -> count written.
    std::function<std::expected<std::size_t, errors::Error>(std::string_view, std::int64_t)>
        writeAt;
    // Positioned write of byte strings one after another, in one call:
    // (parts, offset) -> count written.
    std::function<std::expected<std::size_t, errors::Error>(std::span<const std::string_view>,
                                                            std::int64_t)>
        writevAt;
  } ops;
  bool readOnly = false;
  // Group commit state (see Batch).
  struct batchCall;
  struct batch;
  void runBatch(batch& b);
  // From now on every batch commits the calls it holds at once: the one
  // gathering wakes, and later ones gather no more (Close).
  void endBatchGathering();
  std::mutex batchMu;
  // The transaction that calls join, until it starts. Guarded by batchMu.
  std::shared_ptr<batch> batchOpen;
  // How many calls the last gathered transaction took (0 before the first).
  // Guarded by batchMu.
  std::size_t batchLast = 0;
  // Set by Close: a batch gathers no longer, it commits the calls it holds.
  // Guarded by batchMu.
  bool batchClosing = false;
  // Set while a remap waits for every read-only transaction to end, and from
  // the start of Close on (which waits for them too); rwlock.wake() follows
  // each change to true. See beginRWTx.
  std::atomic<bool> readersAwaited{false};
  std::atomic<bool> closing{false};

  // The largest single write of a commit; longer page runs are written in
  // chunks of this size. Only tests lower it.
  std::size_t maxWriteChunk = std::size_t{0x7FFFFFFF} - 1;
  // The bytes of finished pages a commit's spill gathers before it writes
  // them to the file and recycles their buffers, so that a large commit holds
  // about this much page memory rather than all of its dirty pages. A commit
  // whose finished pages stay below it issues all of its writes after the
  // spill. Only tests lower it.
  std::size_t spillWriteBytes = std::size_t{4} << 20;
  // A write of the spill that ends inside the file's pages the commit writes
  // ends at a multiple of this many bytes: the finished pages above the last
  // multiple below their end wait for the next write, and a page that
  // straddles it is written up to it then and from it later. So a long run
  // of new pages reaches the file in whole aligned pieces of this size, which
  // the page cache keeps as one large unit and a mapping reads through one
  // huge-page entry (2 MiB on x86-64), rather than in pieces cut wherever the
  // spill's byte count ran out. 0: no alignment. Only tests change it.
  std::size_t spillWriteAlign = std::size_t{2} << 20;
  // Without NoSync, once this many bytes of a commit's finished pages lie
  // below the multiple of spillWriteAlign at which its next write would end
  // (all its finished pages count, when that is 0), it writes those pages and
  // asks the storage to start writing them out, with one request from the
  // first byte written to the last (File::StartWriteback): the device then
  // works while the spill goes on, and the data flush has less left to do.
  // Bytes above the multiple do not count, so pages finished below a large
  // page run that waits across it are still written in runs, not one by one,
  // with one request for them all. The bytes written and their
  // order relative to the flushes are the same. 0: off (no such requests
  // either). Only tests change it.
  std::size_t spillWritebackBytes = std::size_t{256} << 10;
};

}  // namespace tembra
