// The C interface over the engine's C++ API (tembra/c/tembra.h).
//
// Every entry point catches whatever the engine raises: the fatal error (and
// any other exception but a failed allocation) becomes TEMBRA_DAMAGE and ends
// the transaction it happened in; std::bad_alloc becomes TEMBRA_NO_MEMORY.
// The transaction handle owns the bucket and cursor handles made through it,
// so that they all go when it ends.
#include "tembra/c/tembra.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/compact.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/errors/errors.h"
#include "tembra/errors/fatal.h"
#include "tembra/tx.h"
#include "tembra/tx_check.h"
#include "tembra/tx_copy.h"

namespace errors = tembra::errors;

// The database handle wraps the engine object instead of being it, so C callers see only an
// incomplete type. Deleting the handle destroys the engine database with it.
struct tembra_db {
  std::unique_ptr<tembra::DB> db;
};

// A bucket handle is a pair of plain pointers and owns neither side. The back pointer lets a call
// that receives just a bucket find the transaction's ended flag and report damage to the right
// transaction.
struct tembra_bucket {
  tembra_tx* tx;
  tembra::Bucket* bucket;
};

struct tembra_cursor {
  tembra_tx* tx;
  tembra::Cursor cursor;
  // Kept equal to the cursor's real position so that tembra_cursor_close can remove it without a
  // search. Code that reorders or erases from the vector must update this field in the cursors it
  // moves.
  std::size_t slot;  // index in tx->cursors
};

// One type serves both kinds of transaction. tembra_begin makes it on the heap with `owned`
// filled; runCallback makes it on the stack with `managed` set and `owned` empty. Ordinary calls
// go through `tx`, which is set in both cases, while commit and rollback go through `owned`.
struct tembra_tx {
  tembra_db* db = nullptr;
  std::unique_ptr<tembra::Tx> owned;  // empty for the transaction of a callback
  tembra::Tx* tx = nullptr;
  bool managed = false;
  // Set when a call met damage: the transaction was rolled back (or, when
  // managed, is rolled back by its update/view/batch) and is not used again.
  bool ended = false;
  std::string damageMessage;  // the message of that damage
  // The handles are held by unique_ptr so that the addresses given to C callers stay the same when
  // the vector grows. They are kept after damage too, because a later call has to read the handle
  // to learn that its transaction has ended.
  std::vector<std::unique_ptr<tembra_bucket>> buckets;
  // Declared after `owned`, so on destruction the cursors go before the engine transaction they
  // were made from.
  std::vector<std::unique_ptr<tembra_cursor>> cursors;
  // The root handle stores the address of the object it sits in, so a tembra_tx must stay where it
  // was constructed. Moving one would leave root.tx pointing at the old place. Its bucket is NULL
  // until initTx fills it.
  tembra_bucket root{this, nullptr};
};

namespace {

// One message per thread, so threads sharing a database handle do not overwrite each other's
// errors. A message set on one thread is not visible on another, which matters for batch callbacks
// (see Call).
thread_local std::string lastError;

// Reporting an error must not raise one, as this also runs inside the catch handlers of guarded,
// which is noexcept. If the message cannot be stored it is cleared, so the caller gets the right
// code with an empty text and not the text of an older failure.
tembra_error fail(tembra_error code, std::string_view message) {
  try {
    lastError.assign(message);
  } catch (...) {
    lastError.clear();
  }
  return code;
}

struct Mapping {
  const errors::Error* value;
  tembra_error code;
};

// Entries hold addresses, not copies, of the engine's error values. A new engine error with a code
// of its own needs an entry here, an enumerator in the header and a line in tembra_error_name;
// without the entry here it comes out as TEMBRA_ERROR.
const Mapping kMappings[] = {
    {&errors::ErrDatabaseNotOpen, TEMBRA_DATABASE_NOT_OPEN},
    {&errors::ErrInvalid, TEMBRA_INVALID},
    {&errors::ErrInvalidMapping, TEMBRA_INVALID_MAPPING},
    {&errors::ErrVersionMismatch, TEMBRA_VERSION_MISMATCH},
    {&errors::ErrChecksum, TEMBRA_CHECKSUM},
    {&errors::ErrTimeout, TEMBRA_TIMEOUT},
    {&errors::ErrTxNotWritable, TEMBRA_TX_NOT_WRITABLE},
    {&errors::ErrTxClosed, TEMBRA_TX_CLOSED},
    {&errors::ErrDatabaseReadOnly, TEMBRA_DATABASE_READ_ONLY},
    {&errors::ErrFreePagesNotLoaded, TEMBRA_FREE_PAGES_NOT_LOADED},
    {&errors::ErrBucketNotFound, TEMBRA_BUCKET_NOT_FOUND},
    {&errors::ErrBucketExists, TEMBRA_BUCKET_EXISTS},
    {&errors::ErrBucketNameRequired, TEMBRA_BUCKET_NAME_REQUIRED},
    {&errors::ErrKeyRequired, TEMBRA_KEY_REQUIRED},
    {&errors::ErrKeyTooLarge, TEMBRA_KEY_TOO_LARGE},
    {&errors::ErrValueTooLarge, TEMBRA_VALUE_TOO_LARGE},
    {&errors::ErrMaxSizeReached, TEMBRA_MAX_SIZE_REACHED},
    {&errors::ErrIncompatibleValue, TEMBRA_INCOMPATIBLE_VALUE},
    {&errors::ErrNestingTooDeep, TEMBRA_NESTING_TOO_DEEP},
    {&tembra::ErrReopenRequired, TEMBRA_REOPEN_REQUIRED},
    {&tembra::ErrRemapWaitsForOwnReader, TEMBRA_REMAP_WAITS_FOR_OWN_READER},
};

// The code of the outermost error value in err's chain that has one.
tembra_error codeOf(const errors::Error& err) {
  // The chain is the outer loop and the table the inner one, so nearness to the outside decides
  // and table order does not. An error with no entry that was caused by ErrTimeout gives
  // TEMBRA_TIMEOUT: the first pass matches nothing, the second finds the cause.
  for (errors::Error e = err; e; e = e.Cause()) {
    for (const Mapping& m : kMappings) {
      if (e == *m.value) return m.code;
    }
  }
  return TEMBRA_ERROR;
}

// An empty error means success, which lets callers write `return fail(engineCall())` for either
// outcome. Success leaves lastError as it was.
tembra_error fail(const errors::Error& err) {
  if (!err) return TEMBRA_OK;
  return fail(codeOf(err), err.Message());
}

// Misuse leaves the transaction alone: a call refused for its arguments does not set `ended`, and
// the transaction can go on.
tembra_error misuse(std::string_view what) { return fail(TEMBRA_MISUSE, what); }

// Ends `tx` after damage: an own transaction is rolled back at once, a
// managed one by its update/view/batch when the callback returns.
tembra_error damage(tembra_tx* tx, std::string_view message) {
  // The first damage wins. Once `ended` is set, a further report neither replaces the stored
  // message nor rolls back a second time. With a NULL transaction only the code and message are
  // produced.
  if (tx != nullptr && !tx->ended) {
    tx->ended = true;
    // Losing the message for lack of memory must not stop the rollback below, so the exception is
    // swallowed and the stored text stays empty.
    try {
      tx->damageMessage.assign(message);
    } catch (...) {
    }
    if (!tx->managed && tx->owned) {
      try {
        (void)tx->owned->Rollback();
      } catch (...) {
      }
    }
  }
  return fail(TEMBRA_DAMAGE, message);
}

// Runs `f` and turns whatever it raises into a code.
template <typename F>
tembra_error guarded(tembra_tx* tx, F&& f) noexcept {
  // The order of the handlers matters: std::bad_alloc derives from std::exception, so the general
  // handler placed first would turn a failed allocation into damage and end the transaction. As it
  // stands, TEMBRA_NO_MEMORY leaves `ended` unset. Calls with no transaction to end pass NULL for
  // `tx`.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(TEMBRA_NO_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return damage(tx, e.what());
  } catch (...) {
    return damage(tx, "unknown exception");
  }
}

tembra_error closedTx() { return fail(errors::ErrTxClosed); }

// The checks every call on a bucket starts with.
tembra_error usable(const tembra_bucket* b) {
  if (b == nullptr || b->tx == nullptr) return misuse("NULL bucket");
  // `ended` is tested before the engine bucket is touched, since that pointer belongs to a
  // transaction that has been or will be rolled back.
  if (b->tx->ended || b->bucket == nullptr) return closedTx();
  return TEMBRA_OK;
}

// NULL is allowed for an empty range: (NULL, 0) passes as an empty key or value, (NULL, 3) is
// misuse. Callers test this before view, which does not check.
bool bytesOk(const void* p, std::size_t n) { return p != nullptr || n == 0; }

std::string_view view(const void* p, std::size_t n) {
  // With n == 0 the pointer is dropped, whatever it was, so the engine sees the same empty view
  // for each empty input.
  return n == 0 ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

tembra::Options toOptions(const tembra_options* o) {
  // Starts from the engine's defaults, which are the whole answer for a NULL pointer. With a
  // struct, most fields are copied as they are, zero included; just the two batch fields treat
  // zero as "keep the default". The struct's `mode` is not carried over here, as tembra_open
  // passes it separately.
  tembra::Options opts = tembra::DefaultOptions;
  if (o == nullptr) return opts;
  opts.Timeout = std::chrono::nanoseconds(o->timeout_ns);
  opts.NoGrowSync = o->no_grow_sync != 0;
  opts.NoFreelistSync = o->no_freelist_sync != 0;
  opts.PreLoadFreelist = o->preload_freelist != 0;
  // Any value other than TEMBRA_FREELIST_HASHMAP selects the array kind; unknown numbers are not
  // refused.
  opts.FreelistType = o->freelist_type == TEMBRA_FREELIST_HASHMAP ? tembra::FreelistMapType
                                                                  : tembra::FreelistArrayType;
  opts.ReadOnly = o->read_only != 0;
  opts.MmapFlags = o->mmap_flags;
  opts.InitialMmapSize = o->initial_mmap_size;
  opts.PageSize = o->page_size;
  opts.MaxSize = o->max_size;
  opts.NoSync = o->no_sync != 0;
  opts.Mlock = o->mlock != 0;
  opts.NoStatistics = o->no_statistics != 0;
  if (o->max_batch_size != 0) opts.MaxBatchSize = o->max_batch_size;
  // Three cases, because zero already means the default: 5000000 sets a wait of 5 ms, 0 keeps the
  // default delay, and -1 becomes a delay of zero, which is how a caller asks for no wait.
  if (o->max_batch_delay_ns > 0) {
    opts.MaxBatchDelay = std::chrono::nanoseconds(o->max_batch_delay_ns);
  } else if (o->max_batch_delay_ns < 0) {
    opts.MaxBatchDelay = std::chrono::nanoseconds(0);
  }
  opts.MmapReserve = o->mmap_reserve;
  return opts;
}

// Zero stands for the default, so a mode with no permission bits at all cannot be requested.
mode_t modeOf(unsigned int mode) { return mode == 0 ? 0600 : static_cast<mode_t>(mode); }

void copyTxStats(const tembra::TxStats& s, tembra_tx_stats* out) {
  out->page_count = s.GetPageCount();
  out->page_alloc = s.GetPageAlloc();
  out->cursor_count = s.GetCursorCount();
  out->node_count = s.GetNodeCount();
  out->node_deref = s.GetNodeDeref();
  out->rebalance = s.GetRebalance();
  // count() drops the unit, and the header promises nanoseconds. The engine's durations therefore
  // have to tick in nanoseconds; another unit would still compile here and give wrong figures.
  out->rebalance_time = s.GetRebalanceTime().count();
  out->split = s.GetSplit();
  out->spill = s.GetSpill();
  out->spill_time = s.GetSpillTime().count();
  out->write = s.GetWrite();
  out->write_time = s.GetWriteTime().count();
}

// Makes a new handle on each call without looking for an earlier one, so opening the same name
// twice gives two handles. Both live until the transaction handle is released.
tembra_bucket* adopt(tembra_tx* tx, tembra::Bucket* b) {
  tx->buckets.push_back(std::make_unique<tembra_bucket>(tembra_bucket{tx, b}));
  return tx->buckets.back().get();
}

// Must run before the handle reaches a caller: until root.bucket is set, usable reports the root
// as belonging to a closed transaction.
void initTx(tembra_tx* t, tembra_db* db, tembra::Tx* tx) {
  t->db = db;
  t->tx = tx;
  t->root.bucket = tx->Root();
}

// What update/view/batch hand to the engine's function: the C callback, the
// value it returned, and whether a call in it met damage.
struct Call {
  tembra_db* db;
  tembra_tx_fn fn;
  void* user;
  int result = 0;
  bool damaged = false;
  std::string damageMessage;
};

// The error a managed transaction's function returns to roll it back.
const errors::Error& callbackFailed() {
  // A single shared value, so runManaged can tell by comparison that a rollback was asked for by
  // the callback and did not come from an engine failure.
  static const errors::Error err = errors::Error::New("callback returned non-zero");
  return err;
}

errors::Error runCallback(Call& call, tembra::Tx& engineTx) {
  // The handle exists only for this one run of the callback. That is why commit and rollback
  // refuse managed handles before taking ownership: deleting this stack object would be undefined
  // behaviour.
  tembra_tx t;
  t.managed = true;
  initTx(&t, call.db, &engineTx);
  // Batch may run the callback again, so result and damaged are overwritten on each run and the
  // last run decides what the caller gets.
  call.result = call.fn(&t, call.user);
  call.damaged = t.ended;
  // Damage forces a rollback even when the callback ignored the failed call and returned 0, so
  // changes made before the damage are not committed.
  if (t.ended) {
    call.damageMessage = std::move(t.damageMessage);
    return callbackFailed();
  }
  return call.result == 0 ? errors::Error() : callbackFailed();
}

using Runner = errors::Error (tembra::DB::*)(const std::function<errors::Error(tembra::Tx&)>&);

// Shared by update, view and batch, which differ just in the engine method passed as `runner`. The
// int result carries either a tembra_error or the callback's own value.
int runManaged(tembra_db* db, tembra_tx_fn fn, void* user, Runner runner) noexcept {
  if (db == nullptr || fn == nullptr) return misuse("NULL database or function");
  Call call{db, fn, user, 0, false, {}};
  errors::Error err;
  const tembra_error caught = guarded(nullptr, [&] {
    err = ((*db->db).*runner)([&call](tembra::Tx& tx) { return runCallback(call, tx); });
    return TEMBRA_OK;
  });
  // The order of these tests decides which result is reported: an exception from the engine first,
  // then damage inside the callback, then the callback's own value, then an engine error. A
  // callback returning -7 is rolled back and yields -7; one returning 0 whose commit meets the
  // size limit yields TEMBRA_MAX_SIZE_REACHED.
  if (caught != TEMBRA_OK) return caught;
  if (call.damaged) return fail(TEMBRA_DAMAGE, call.damageMessage);
  if (err == callbackFailed()) return call.result;
  if (err) return fail(err);
  return call.result;
}

// Copies a cursor entry out.
tembra_error entryOut(const std::optional<tembra::CursorEntry>& e, const void** key,
                      std::size_t* keyLen, const void** value, std::size_t* valueLen) {
  // Running past an end is reported as a code, with the outputs cleared so that a loop cannot read
  // the previous element again.
  if (!e) {
    if (key != nullptr) *key = nullptr;
    if (keyLen != nullptr) *keyLen = 0;
    if (value != nullptr) *value = nullptr;
    if (valueLen != nullptr) *valueLen = 0;
    return fail(TEMBRA_NOT_FOUND, "no element");
  }
  if (key != nullptr) *key = e->Key.data();
  if (keyLen != nullptr) *keyLen = e->Key.size();
  // The value pointer tells the two kinds of element apart, so an empty plain value needs a
  // non-NULL address. A pair with an empty value gives "" and length 0; a nested bucket gives NULL
  // and length 0.
  if (value != nullptr) {
    *value = e->IsBucket ? nullptr : (e->Value.data() != nullptr ? e->Value.data() : "");
  }
  if (valueLen != nullptr) *valueLen = e->IsBucket ? 0 : e->Value.size();
  return TEMBRA_OK;
}

// Common path of the five cursor moves; `m` performs the engine's step. The outputs are written by
// entryOut alone, so after misuse, a closed transaction or damage they still hold what the caller
// had in them.
template <typename Move>
tembra_error move(tembra_cursor* c, const void** key, std::size_t* keyLen, const void** value,
                  std::size_t* valueLen, Move&& m) noexcept {
  if (c == nullptr) return misuse("NULL cursor");
  if (c->tx->ended) return closedTx();
  return guarded(c->tx, [&] { return entryOut(m(c->cursor), key, keyLen, value, valueLen); });
}

using BucketMaker =
    std::expected<tembra::Bucket*, errors::Error> (tembra::Bucket::*)(std::string_view);

// Both create calls come here and differ in `maker`. *out is cleared before any check, so it is
// NULL on each failing path. Without `out` the handle is still made and kept by the transaction.
tembra_error makeBucket(tembra_bucket* parent, const void* name, std::size_t nameLen,
                        tembra_bucket** out, BucketMaker maker) noexcept {
  if (out != nullptr) *out = nullptr;
  if (const tembra_error e = usable(parent)) return e;
  if (!bytesOk(name, nameLen)) return misuse("NULL name");
  return guarded(parent->tx, [&] {
    auto made = (parent->bucket->*maker)(view(name, nameLen));
    if (!made) return fail(made.error());
    tembra_bucket* h = adopt(parent->tx, *made);
    if (out != nullptr) *out = h;
    return TEMBRA_OK;
  });
}

}  // namespace

extern "C" {

const char* tembra_last_error(void) { return lastError.c_str(); }

const char* tembra_error_name(int code) {
  switch (code) {
// The macro builds the text from the enumerator's own spelling, so name and value cannot drift
// apart. An enumerator with no line here falls through to "unknown".
#define TEMBRA_NAME(c) \
  case c:              \
    return #c;
    TEMBRA_NAME(TEMBRA_OK)
    TEMBRA_NAME(TEMBRA_ERROR)
    TEMBRA_NAME(TEMBRA_NOT_FOUND)
    TEMBRA_NAME(TEMBRA_DATABASE_NOT_OPEN)
    TEMBRA_NAME(TEMBRA_INVALID)
    TEMBRA_NAME(TEMBRA_INVALID_MAPPING)
    TEMBRA_NAME(TEMBRA_VERSION_MISMATCH)
    TEMBRA_NAME(TEMBRA_CHECKSUM)
    TEMBRA_NAME(TEMBRA_TIMEOUT)
    TEMBRA_NAME(TEMBRA_TX_NOT_WRITABLE)
    TEMBRA_NAME(TEMBRA_TX_CLOSED)
    TEMBRA_NAME(TEMBRA_DATABASE_READ_ONLY)
    TEMBRA_NAME(TEMBRA_FREE_PAGES_NOT_LOADED)
    TEMBRA_NAME(TEMBRA_BUCKET_NOT_FOUND)
    TEMBRA_NAME(TEMBRA_BUCKET_EXISTS)
    TEMBRA_NAME(TEMBRA_BUCKET_NAME_REQUIRED)
    TEMBRA_NAME(TEMBRA_KEY_REQUIRED)
    TEMBRA_NAME(TEMBRA_KEY_TOO_LARGE)
    TEMBRA_NAME(TEMBRA_VALUE_TOO_LARGE)
    TEMBRA_NAME(TEMBRA_MAX_SIZE_REACHED)
    TEMBRA_NAME(TEMBRA_INCOMPATIBLE_VALUE)
    TEMBRA_NAME(TEMBRA_REOPEN_REQUIRED)
    TEMBRA_NAME(TEMBRA_REMAP_WAITS_FOR_OWN_READER)
    TEMBRA_NAME(TEMBRA_DAMAGE)
    TEMBRA_NAME(TEMBRA_NO_MEMORY)
    TEMBRA_NAME(TEMBRA_MISUSE)
    TEMBRA_NAME(TEMBRA_NESTING_TOO_DEEP)
#undef TEMBRA_NAME
  }
  return "unknown";
}

// ---- Database ----------------------------------------------------------------

tembra_error tembra_open(const char* path, const tembra_options* options, tembra_db** db) {
  if (db != nullptr) *db = nullptr;
  if (path == nullptr || db == nullptr) return misuse("NULL path or database pointer");
  return guarded(nullptr, [&] {
    const tembra::Options opts = toOptions(options);
    // The handle is allocated before the file is opened, so running out of memory at this step
    // leaves no open database behind. The caller's pointer is set last, after nothing more can
    // fail.
    auto h = std::make_unique<tembra_db>();
    auto opened = tembra::DB::Open(path, modeOf(options ? options->mode : 0), &opts);
    if (!opened) return fail(opened.error());
    h->db = std::move(*opened);
    *db = h.release();
    return TEMBRA_OK;
  });
}

tembra_error tembra_close(tembra_db* db) {
  if (db == nullptr) return TEMBRA_OK;
  // Taking ownership first releases the handle on each way out, including an error or exception
  // from Close. The pointer must not be used again whatever code comes back.
  std::unique_ptr<tembra_db> owned(db);
  return guarded(nullptr, [&] { return fail(owned->db->Close()); });
}

const char* tembra_db_path(const tembra_db* db) {
  return db == nullptr ? "" : db->db->Path().c_str();
}

int tembra_db_read_only(const tembra_db* db) { return db != nullptr && db->db->IsReadOnly(); }

int tembra_db_page_size(const tembra_db* db) { return db == nullptr ? 0 : db->db->PageSize(); }

tembra_error tembra_db_sync(tembra_db* db) {
  if (db == nullptr) return misuse("NULL database");
  return guarded(nullptr, [&] { return fail(db->db->Sync()); });
}

tembra_error tembra_db_stats(tembra_db* db, tembra_stats* out) {
  if (db == nullptr || out == nullptr) return misuse("NULL database or output");
  return guarded(nullptr, [&] {
    const tembra::Stats s = db->db->Stats();
    copyTxStats(s.TxStats, &out->tx_stats);
    out->free_page_n = s.FreePageN;
    out->pending_page_n = s.PendingPageN;
    out->free_alloc = s.FreeAlloc;
    out->freelist_inuse = s.FreelistInuse;
    out->tx_n = s.TxN;
    out->open_tx_n = s.OpenTxN;
    return TEMBRA_OK;
  });
}

// ---- Transactions ------------------------------------------------------------

tembra_error tembra_begin(tembra_db* db, int writable, tembra_tx** tx) {
  if (tx != nullptr) *tx = nullptr;
  if (db == nullptr || tx == nullptr) return misuse("NULL database or transaction pointer");
  return guarded(nullptr, [&] {
    // Allocated before Begin, so a failed allocation cannot happen between starting the engine
    // transaction and storing it in `owned`.
    auto h = std::make_unique<tembra_tx>();
    auto begun = db->db->Begin(writable != 0);
    if (!begun) return fail(begun.error());
    h->owned = std::move(*begun);
    initTx(h.get(), db, h->owned.get());
    *tx = h.release();
    return TEMBRA_OK;
  });
}

tembra_error tembra_tx_commit(tembra_tx* tx) {
  if (tx == nullptr) return misuse("NULL transaction");
  // Both refusals come before the unique_ptr takes the handle, so a misused handle is not deleted.
  // From the next line on, each return releases it.
  if (tx->managed) return misuse("commit of a managed transaction");
  std::unique_ptr<tembra_tx> owned(tx);
  if (tx->ended) return closedTx();
  // Cursors are destroyed while the engine transaction is still open; waiting for the handle's
  // destructor would let them outlive the commit.
  tx->cursors.clear();
  return guarded(tx, [&] {
    errors::Error err = tx->owned->Commit();
    // Commit refuses a read-only transaction without ending it, so it is ended here. The caller
    // still receives the refusal as the result, and the handle is gone.
    if (err == errors::ErrTxNotWritable) (void)tx->owned->Rollback();
    return fail(err);
  });
}

tembra_error tembra_tx_rollback(tembra_tx* tx) {
  if (tx == nullptr) return misuse("NULL transaction");
  if (tx->managed) return misuse("rollback of a managed transaction");
  std::unique_ptr<tembra_tx> owned(tx);
  // A transaction ended by damage was already rolled back, so just the handle and its lists are
  // left to release, and that counts as success.
  if (tx->ended) return TEMBRA_OK;
  tx->cursors.clear();
  return guarded(tx, [&] {
    (void)tx->owned->Rollback();
    return TEMBRA_OK;
  });
}

int64_t tembra_tx_id(const tembra_tx* tx) {
  // -1 marks the absence of an id; no message is stored, so tembra_last_error does not explain it.
  if (tx == nullptr || tx->ended) return -1;
  return tx->tx->ID();
}

int64_t tembra_tx_size(const tembra_tx* tx) {
  if (tx == nullptr || tx->ended) return 0;
  return tx->tx->Size();
}

int tembra_tx_writable(const tembra_tx* tx) { return tx != nullptr && tx->tx->Writable(); }

tembra_error tembra_tx_stats_get(const tembra_tx* tx, tembra_tx_stats* out) {
  if (tx == nullptr || out == nullptr) return misuse("NULL transaction or output");
  copyTxStats(tx->tx->Stats(), out);
  return TEMBRA_OK;
}

tembra_bucket* tembra_tx_root(tembra_tx* tx) {
  if (tx == nullptr || tx->ended) return nullptr;
  // Points into the transaction object itself, so repeated calls return the same address and
  // nothing is added to the bucket list.
  return &tx->root;
}

int tembra_update(tembra_db* db, tembra_tx_fn fn, void* user) {
  return runManaged(db, fn, user, &tembra::DB::Update);
}

int tembra_view(tembra_db* db, tembra_tx_fn fn, void* user) {
  return runManaged(db, fn, user, &tembra::DB::View);
}

int tembra_batch(tembra_db* db, tembra_tx_fn fn, void* user) {
  return runManaged(db, fn, user, &tembra::DB::Batch);
}

// ---- Buckets -----------------------------------------------------------------

tembra_error tembra_bucket_bucket(tembra_bucket* parent, const void* name, size_t name_len,
                                  tembra_bucket** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr) return misuse("NULL output");
  if (const tembra_error e = usable(parent)) return e;
  if (!bytesOk(name, name_len)) return misuse("NULL name");
  return guarded(parent->tx, [&] {
    tembra::Bucket* b = parent->bucket->GetBucket(view(name, name_len));
    // A miss is an ordinary result, not damage: the transaction stays usable. The same code covers
    // an absent name and one that holds a plain pair.
    if (b == nullptr) return fail(TEMBRA_NOT_FOUND, "bucket not found");
    *out = adopt(parent->tx, b);
    return TEMBRA_OK;
  });
}

tembra_error tembra_bucket_create_bucket(tembra_bucket* parent, const void* name, size_t name_len,
                                         tembra_bucket** out) {
  return makeBucket(parent, name, name_len, out, &tembra::Bucket::CreateBucket);
}

tembra_error tembra_bucket_create_bucket_if_absent(tembra_bucket* parent, const void* name,
                                                   size_t name_len, tembra_bucket** out) {
  return makeBucket(parent, name, name_len, out, &tembra::Bucket::CreateBucketIfNotExists);
}

tembra_error tembra_bucket_delete_bucket(tembra_bucket* parent, const void* name, size_t name_len) {
  if (const tembra_error e = usable(parent)) return e;
  if (!bytesOk(name, name_len)) return misuse("NULL name");
  return guarded(parent->tx,
                 [&] { return fail(parent->bucket->DeleteBucket(view(name, name_len))); });
}

tembra_error tembra_bucket_put(tembra_bucket* b, const void* key, size_t key_len, const void* value,
                               size_t value_len) {
  if (const tembra_error e = usable(b)) return e;
  if (!bytesOk(key, key_len) || !bytesOk(value, value_len)) return misuse("NULL key or value");
  return guarded(b->tx,
                 [&] { return fail(b->bucket->Put(view(key, key_len), view(value, value_len))); });
}

tembra_error tembra_bucket_get(tembra_bucket* b, const void* key, size_t key_len,
                               const void** value, size_t* value_len) {
  if (value != nullptr) *value = nullptr;
  if (value_len != nullptr) *value_len = 0;
  if (value == nullptr || value_len == nullptr) return misuse("NULL output");
  if (const tembra_error e = usable(b)) return e;
  if (!bytesOk(key, key_len)) return misuse("NULL key");
  return guarded(b->tx, [&] {
    // An absent key and an empty value are kept apart: no value gives TEMBRA_NOT_FOUND with NULL,
    // while an empty value gives a non-NULL pointer with length 0. The bytes are not copied out of
    // the engine.
    const std::optional<std::string_view> v = b->bucket->Get(view(key, key_len));
    if (!v) return fail(TEMBRA_NOT_FOUND, "key not found");
    *value = v->data() != nullptr ? v->data() : "";
    *value_len = v->size();
    return TEMBRA_OK;
  });
}

tembra_error tembra_bucket_delete(tembra_bucket* b, const void* key, size_t key_len) {
  if (const tembra_error e = usable(b)) return e;
  if (!bytesOk(key, key_len)) return misuse("NULL key");
  return guarded(b->tx, [&] { return fail(b->bucket->Delete(view(key, key_len))); });
}

uint64_t tembra_bucket_sequence(tembra_bucket* b) {
  // 0 is also a genuine counter value. When the handle was refused, usable has stored the reason
  // as this thread's last error.
  if (usable(b) != TEMBRA_OK) return 0;
  return b->bucket->Sequence();
}

tembra_error tembra_bucket_set_sequence(tembra_bucket* b, uint64_t value) {
  if (const tembra_error e = usable(b)) return e;
  return guarded(b->tx, [&] { return fail(b->bucket->SetSequence(value)); });
}

tembra_error tembra_bucket_next_sequence(tembra_bucket* b, uint64_t* value) {
  if (value == nullptr) return misuse("NULL output");
  *value = 0;
  if (const tembra_error e = usable(b)) return e;
  return guarded(b->tx, [&] {
    auto next = b->bucket->NextSequence();
    if (!next) return fail(next.error());
    *value = *next;
    return TEMBRA_OK;
  });
}

double tembra_bucket_fill_percent(const tembra_bucket* b) {
  if (usable(b) != TEMBRA_OK) return 0;
  return b->bucket->FillPercent;
}

tembra_error tembra_bucket_set_fill_percent(tembra_bucket* b, double fill) {
  if (const tembra_error e = usable(b)) return e;
  b->bucket->FillPercent = fill;
  return TEMBRA_OK;
}

tembra_error tembra_bucket_stats_get(tembra_bucket* b, tembra_bucket_stats* out) {
  if (out == nullptr) return misuse("NULL output");
  if (const tembra_error e = usable(b)) return e;
  return guarded(b->tx, [&] {
    const tembra::BucketStats s = b->bucket->Stats();
    out->branch_page_n = s.BranchPageN;
    out->branch_overflow_n = s.BranchOverflowN;
    out->leaf_page_n = s.LeafPageN;
    out->leaf_overflow_n = s.LeafOverflowN;
    out->key_n = s.KeyN;
    out->depth = s.Depth;
    out->branch_alloc = s.BranchAlloc;
    out->branch_inuse = s.BranchInuse;
    out->leaf_alloc = s.LeafAlloc;
    out->leaf_inuse = s.LeafInuse;
    out->bucket_n = s.BucketN;
    out->inline_bucket_n = s.InlineBucketN;
    out->inline_bucket_inuse = s.InlineBucketInuse;
    return TEMBRA_OK;
  });
}

// ---- Cursors -----------------------------------------------------------------

tembra_error tembra_cursor_open(tembra_bucket* b, tembra_cursor** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr) return misuse("NULL output");
  if (const tembra_error e = usable(b)) return e;
  return guarded(b->tx, [&] {
    tembra_tx* tx = b->tx;
    // The slot is the size before the push, which is the index the new cursor will occupy: with
    // two cursors open, the third gets slot 2.
    tx->cursors.push_back(std::unique_ptr<tembra_cursor>(
        new tembra_cursor{tx, b->bucket->Cursor(), tx->cursors.size()}));
    *out = tx->cursors.back().get();
    return TEMBRA_OK;
  });
}

void tembra_cursor_close(tembra_cursor* c) {
  if (c == nullptr) return;
  auto& list = c->tx->cursors;
  const std::size_t slot = c->slot;
  // Removal in constant time: the last cursor takes the freed place and has its slot corrected.
  // With slots 0, 1, 2, closing 0 swaps it with 2, renumbers the moved cursor to 0 and pops the
  // closed one. A cursor already at the end is just popped.
  if (slot + 1 != list.size()) {
    std::swap(list[slot], list.back());
    list[slot]->slot = slot;
  }
  list.pop_back();
}

tembra_error tembra_cursor_first(tembra_cursor* c, const void** key, size_t* key_len,
                                 const void** value, size_t* value_len) {
  return move(c, key, key_len, value, value_len, [](tembra::Cursor& k) { return k.First(); });
}

tembra_error tembra_cursor_last(tembra_cursor* c, const void** key, size_t* key_len,
                                const void** value, size_t* value_len) {
  return move(c, key, key_len, value, value_len, [](tembra::Cursor& k) { return k.Last(); });
}

tembra_error tembra_cursor_next(tembra_cursor* c, const void** key, size_t* key_len,
                                const void** value, size_t* value_len) {
  return move(c, key, key_len, value, value_len, [](tembra::Cursor& k) { return k.Next(); });
}

tembra_error tembra_cursor_prev(tembra_cursor* c, const void** key, size_t* key_len,
                                const void** value, size_t* value_len) {
  return move(c, key, key_len, value, value_len, [](tembra::Cursor& k) { return k.Prev(); });
}

tembra_error tembra_cursor_seek(tembra_cursor* c, const void* seek_key, size_t seek_key_len,
                                const void** key, size_t* key_len, const void** value,
                                size_t* value_len) {
  if (!bytesOk(seek_key, seek_key_len)) return misuse("NULL key");
  const std::string_view k = view(seek_key, seek_key_len);
  return move(c, key, key_len, value, value_len, [k](tembra::Cursor& cur) { return cur.Seek(k); });
}

tembra_error tembra_cursor_delete(tembra_cursor* c) {
  if (c == nullptr) return misuse("NULL cursor");
  if (c->tx->ended) return closedTx();
  // A refused delete, such as one on a nested bucket, comes back as a code and leaves the
  // transaction open; only an exception ends it.
  return guarded(c->tx, [&] { return fail(c->cursor.Delete()); });
}

// ---- Check, copy, compaction -------------------------------------------------

tembra_error tembra_tx_check(tembra_tx* tx, tembra_check_fn fn, void* user, size_t* findings) {
  if (findings != nullptr) *findings = 0;
  if (tx == nullptr) return misuse("NULL transaction");
  if (tx->ended) return closedTx();
  return guarded(tx, [&] {
    std::size_t n = 0;
    tembra::CheckQueue queue = tx->tx->Check();
    while (std::optional<errors::Error> finding = queue.Receive()) {
      // Counted before the callback sees it, so the finding that stops the check is included: a
      // callback returning non-zero on the second finding gives a count of 2.
      ++n;
      if (fn != nullptr) {
        const std::string& text = finding->Message();
        if (fn(text.c_str(), text.size(), user) != 0) {
          // Tells the check to end early, since findings that have not been received are no longer
          // wanted.
          queue.Stop();
          break;
        }
      }
    }
    if (findings != nullptr) *findings = n;
    return TEMBRA_OK;
  });
}

tembra_error tembra_tx_copy_path(tembra_tx* tx, const char* path, unsigned int mode) {
  if (tx == nullptr || path == nullptr) return misuse("NULL transaction or path");
  if (tx->ended) return closedTx();
  return guarded(tx, [&] { return fail(tx->tx->CopyFile(path, modeOf(mode))); });
}

tembra_error tembra_tx_copy_fd(tembra_tx* tx, int fd, int64_t* written) {
  if (written != nullptr) *written = 0;
  if (tx == nullptr) return misuse("NULL transaction");
  if (tx->ended) return closedTx();
  return guarded(tx, [&] {
    tembra::FdWriter w(fd);
    const tembra::WriteToResult r = tx->tx->WriteTo(w);
    // Stored before the error is examined, so a copy that fails partway still reports how many
    // bytes were written.
    if (written != nullptr) *written = r.n;
    return fail(r.err);
  });
}

tembra_error tembra_compact(tembra_db* dst, tembra_db* src, int64_t tx_max_size) {
  if (dst == nullptr || src == nullptr) return misuse("NULL database");
  // Runs without a tembra_tx because the compaction begins its own transactions, so damage is
  // reported but there is no handle to mark as ended.
  return guarded(nullptr, [&] { return fail(tembra::Compact(*dst->db, *src->db, tx_max_size)); });
}

tembra_error tembra_compact_file(const char* dst_path, const char* src_path, int64_t tx_max_size,
                                 const tembra_options* options, int64_t* src_size,
                                 int64_t* dst_size) {
  if (src_size != nullptr) *src_size = 0;
  if (dst_size != nullptr) *dst_size = 0;
  if (dst_path == nullptr || src_path == nullptr) return misuse("NULL path");
  return guarded(nullptr, [&] {
    const tembra::Options opts = toOptions(options);
    auto r = tembra::CompactFile(dst_path, src_path, tx_max_size, &opts);
    if (!r) return fail(r.error());
    // Both sizes are known only after success; on each failing path they keep the 0 stored at the
    // start.
    if (src_size != nullptr) *src_size = r->SrcSize;
    if (dst_size != nullptr) *dst_size = r->DstSize;
    return TEMBRA_OK;
  });
}

}  // extern "C"
