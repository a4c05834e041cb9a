/* The engine's C interface: opaque handles for the database, transaction,
 * bucket and cursor, every name prefixed tembra_, error codes as values.
 * Valid C99 and C++; no C++ exception ever leaves a function of this header.
 *
 * Errors. Every function that can fail returns a tembra_error (TEMBRA_OK, 0,
 * on success). The message of the last call that failed on the calling thread
 * is tembra_last_error(); it stays readable until the thread's next call of a
 * function of this header. A code stands for the engine's error value found
 * in the error or its causes (the outermost one that has a code of its own);
 * TEMBRA_ERROR for every other failure (I/O errors, for instance), whose
 * message tells what failed.
 *
 * Damage. When the engine meets damage it cannot go on from (a page that does
 * not identify itself, a broken invariant), the call returns TEMBRA_DAMAGE with
 * the engine's message. The transaction the call ran in has then ended (rolled
 * back): every later call on it, its buckets and its cursors returns
 * TEMBRA_TX_CLOSED, except tembra_tx_rollback, which releases it. The database
 * handle stays open; stop writing through it and close it.
 *
 * Memory. Handles are made and released by the library only. Keys and values
 * returned point into the database's memory: valid until their transaction
 * ends, and in a read-write transaction only until its next change (put,
 * delete, bucket creation or removal, sequence change); never to be modified.
 * Keys, values and names passed in are copied when kept; the caller's bytes
 * may change once the call returns. Bucket handles belong to their
 * transaction, cursor handles too unless closed earlier.
 *
 * Threads. A database handle may be used from many threads at once. A
 * transaction, with its buckets and cursors, is used by one thread at a time. */
#ifndef TEMBRA_C_TEMBRA_H
#define TEMBRA_C_TEMBRA_H

#include <stddef.h>
#include <stdint.h>

#include "tembra/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles -------------------------------------------------------------- */

typedef struct tembra_db tembra_db;
typedef struct tembra_tx tembra_tx;
typedef struct tembra_bucket tembra_bucket;
typedef struct tembra_cursor tembra_cursor;

/* ---- Errors --------------------------------------------------------------- */

typedef enum tembra_error {
  TEMBRA_OK = 0,
  /* Any other failure: I/O and system errors, "compact: ..." and so on. */
  TEMBRA_ERROR = 1,
  /* Not an error of the engine: the key, bucket or element looked for is
   * absent (get, lookups, cursor moves past an end). */
  TEMBRA_NOT_FOUND = 2,
  /* The engine's error values. */
  TEMBRA_DATABASE_NOT_OPEN = 3,      /* "database not open" */
  TEMBRA_INVALID = 4,                /* "invalid database" */
  TEMBRA_INVALID_MAPPING = 5,        /* "database isn't correctly mapped" */
  TEMBRA_VERSION_MISMATCH = 6,       /* "version mismatch" */
  TEMBRA_CHECKSUM = 7,               /* "checksum error" */
  TEMBRA_TIMEOUT = 8,                /* "timeout" */
  TEMBRA_TX_NOT_WRITABLE = 9,        /* "tx not writable" */
  TEMBRA_TX_CLOSED = 10,             /* "tx closed" */
  TEMBRA_DATABASE_READ_ONLY = 11,    /* "database is in read-only mode" */
  TEMBRA_FREE_PAGES_NOT_LOADED = 12, /* "free pages are not pre-loaded" */
  TEMBRA_BUCKET_NOT_FOUND = 13,      /* "bucket not found" */
  TEMBRA_BUCKET_EXISTS = 14,         /* "bucket already exists" */
  TEMBRA_BUCKET_NAME_REQUIRED = 15,  /* "bucket name required" */
  TEMBRA_KEY_REQUIRED = 16,          /* "key required" */
  TEMBRA_KEY_TOO_LARGE = 17,         /* "key too large" */
  TEMBRA_VALUE_TOO_LARGE = 18,       /* "value too large" */
  TEMBRA_MAX_SIZE_REACHED = 19,      /* "database reached maximum size" */
  TEMBRA_INCOMPATIBLE_VALUE = 20,    /* "incompatible value" */
  /* "database must be reopened": a meta page write or flush failed; the
   * handle refuses every further transaction. */
  TEMBRA_REOPEN_REQUIRED = 21,
  /* The commit had to grow the mapping while this thread holds a read-only
   * transaction of the same handle. */
  TEMBRA_REMAP_WAITS_FOR_OWN_READER = 22,
  /* The engine's fatal error (see Damage above). */
  TEMBRA_DAMAGE = 23,
  /* An allocation failed; the call changed nothing it reports as done. */
  TEMBRA_NO_MEMORY = 24,
  /* A call the arguments or the handle's state do not allow: a NULL handle or
   * pointer, a managed transaction committed or rolled back by hand. */
  TEMBRA_MISUSE = 25,
  /* "buckets nested deeper than 1000 levels": a new bucket below the deepest
   * nesting (a top-level bucket lies at depth 1). */
  TEMBRA_NESTING_TOO_DEEP = 26
} tembra_error;

/* The message of the last call that failed on this thread ("" before the
 * first). Owned by the library; valid until the thread's next call of a
 * function of this header. */
TEMBRA_API const char* tembra_last_error(void);

/* A constant text naming `code` ("TEMBRA_TIMEOUT"; "unknown" for values
 * outside the enum). Never freed. */
TEMBRA_API const char* tembra_error_name(int code);

/* ---- Database ------------------------------------------------------------- */

/* How a database is opened. A zero-initialised struct means the defaults
 *   tembra_options options = {0};
 * and a NULL pointer does as well. */
typedef struct tembra_options {
  /* How long open waits for the file lock, nanoseconds; 0 waits without end. */
  int64_t timeout_ns;
  /* File growth neither truncates nor syncs. */
  int no_grow_sync;
  /* Commits do not store the free-page list; it is rebuilt by a scan. */
  int no_freelist_sync;
  /* Load the free-page list during open (always in effect when writable). */
  int preload_freelist;
  /* Free-page list kind: TEMBRA_FREELIST_ARRAY (0) or TEMBRA_FREELIST_HASHMAP. */
  int freelist_type;
  /* Open without write access and with a shared lock. */
  int read_only;
  /* Extra flags for the mmap call. */
  int mmap_flags;
  /* Smallest size of the first mapping, bytes. */
  int64_t initial_mmap_size;
  /* Page size of a new file; 0 = the system's page size. Otherwise a power of
   * two from 128 to 2^30 (open refuses others with TEMBRA_INVALID). */
  int64_t page_size;
  /* Largest size the file may grow to, bytes; 0 = no limit. */
  int64_t max_size;
  /* Commits skip the data flushes (tembra_db_sync makes them durable). */
  int no_sync;
  /* Keep the mapped part of the file locked in memory. */
  int mlock;
  /* Do not keep database-wide statistics. */
  int no_statistics;
  /* Group commit (tembra_batch): the most calls one transaction takes; 0 = 1000. */
  int max_batch_size;
  /* The longest a gathered transaction waits for calls to join, nanoseconds;
   * 0 = 10 ms; negative: no wait. */
  int64_t max_batch_delay_ns;
  /* Permission bits of a file open creates; 0 = 0600. */
  unsigned int mode;
  /* Address space reserved for the mapping to grow into without waiting for
   * readers, bytes; 0 = from max_size when set, else 64 GiB (no memory is
   * committed for it); negative: none (growth remaps, which waits for every
   * read-only transaction of the handle). */
  int64_t mmap_reserve;
} tembra_options;

#define TEMBRA_FREELIST_ARRAY 0
#define TEMBRA_FREELIST_HASHMAP 1

/* Opens the database file at `path` (a NUL-terminated text), creating it when
 * missing unless read_only. On success *db is a new handle, to be released
 * with tembra_close; on failure *db is NULL and nothing stays acquired.
 * Errors: TEMBRA_TIMEOUT (lock not obtained in time), TEMBRA_INVALID (no
 * readable meta page, a file shorter than its meta says, an invalid
 * page_size, or damage met while loading the free-page list),
 * TEMBRA_VERSION_MISMATCH, TEMBRA_CHECKSUM, TEMBRA_ERROR (the open call's or
 * another I/O error), TEMBRA_MISUSE (NULL path or db), TEMBRA_NO_MEMORY. */
TEMBRA_API tembra_error tembra_open(const char* path, const tembra_options* options,
                                    tembra_db** db);

/* Waits for every open transaction of the handle, then closes the file and
 * releases the handle, on success and on error alike (NULL: nothing). A thread
 * that holds an open transaction of it must not call it. Errors: TEMBRA_ERROR
 * (unmap, unlock or close failed; the handle is released all the same). */
TEMBRA_API tembra_error tembra_close(tembra_db* db);

/* The file's path (owned by the handle, valid until it is closed), whether it
 * was opened read-only, its page size in bytes. */
TEMBRA_API const char* tembra_db_path(const tembra_db* db);
TEMBRA_API int tembra_db_read_only(const tembra_db* db);
TEMBRA_API int tembra_db_page_size(const tembra_db* db);

/* Flushes the file's data to stable storage, making durable the commits made
 * with no_sync. Errors: TEMBRA_ERROR (the flush failed), TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_db_sync(tembra_db* db);

/* Transaction counters (tembra_tx_stats; summed over closed transactions in
 * tembra_db_stats). Times are nanoseconds. */
typedef struct tembra_tx_stats {
  int64_t page_count;     /* pages allocated */
  int64_t page_alloc;     /* bytes allocated */
  int64_t cursor_count;   /* cursors created */
  int64_t node_count;     /* nodes materialised */
  int64_t node_deref;     /* nodes dereferenced before a remap */
  int64_t rebalance;      /* node rebalances */
  int64_t rebalance_time; /* spent rebalancing at commit */
  int64_t split;          /* node splits */
  int64_t spill;          /* nodes spilled into pages */
  int64_t spill_time;     /* spent spilling at commit */
  int64_t write;          /* write calls issued to the file */
  int64_t write_time;     /* spent writing at commit */
} tembra_tx_stats;

/* Database-wide statistics (zero when no_statistics). */
typedef struct tembra_stats {
  tembra_tx_stats tx_stats; /* sum over every closed transaction */
  int64_t free_page_n;      /* free pages when the last writer closed */
  int64_t pending_page_n;   /* pending pages at the same moment */
  int64_t free_alloc;       /* (free_page_n + pending_page_n) x page size, bytes */
  int64_t freelist_inuse;   /* estimated stored size of the free-page list, bytes */
  int64_t tx_n;             /* read-only transactions admitted so far */
  int64_t open_tx_n;        /* read-only transactions open now */
} tembra_stats;

/* Copies the handle's statistics into *out. Errors: TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_db_stats(tembra_db* db, tembra_stats* out);

/* ---- Transactions --------------------------------------------------------- */

/* Begins a transaction, read-write when `writable` is non-zero (at most one
 * exists at a time; a second begin waits for the first to end). On success *tx
 * is a new handle, released by tembra_tx_commit or tembra_tx_rollback; on
 * failure *tx is NULL. A thread holding a read-only transaction must not begin
 * another one while a writer may be growing the file. Errors:
 * TEMBRA_DATABASE_READ_ONLY (writable on a read-only handle),
 * TEMBRA_DATABASE_NOT_OPEN, TEMBRA_INVALID_MAPPING, TEMBRA_REOPEN_REQUIRED,
 * TEMBRA_DAMAGE (no valid meta page in the mapping; nothing is held),
 * TEMBRA_NO_MEMORY, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_begin(tembra_db* db, int writable, tembra_tx** tx);

/* Makes the changes of a read-write transaction durable, ends it and releases
 * the handle with its buckets and cursors, on success and on error alike
 * (failed commits are rolled back; the previous commit stays current).
 * Errors: TEMBRA_TX_NOT_WRITABLE (a read-only transaction: rolled back and
 * released), TEMBRA_TX_CLOSED (ended by damage before: released),
 * TEMBRA_MAX_SIZE_REACHED, TEMBRA_REOPEN_REQUIRED,
 * TEMBRA_REMAP_WAITS_FOR_OWN_READER, TEMBRA_ERROR (a write or flush failed),
 * TEMBRA_DAMAGE, TEMBRA_MISUSE (NULL, or the transaction of a callback of
 * tembra_update/view/batch: nothing happens then). */
TEMBRA_API tembra_error tembra_tx_commit(tembra_tx* tx);

/* Ends the transaction without committing and releases the handle with its
 * buckets and cursors. Errors: TEMBRA_MISUSE (NULL, or the transaction of a
 * callback of tembra_update/view/batch: nothing happens then). */
TEMBRA_API tembra_error tembra_tx_rollback(tembra_tx* tx);

/* The transaction's id (the txid of its meta page; -1 once ended by damage),
 * the database size as it sees it (page size x high-water mark, bytes), and
 * whether it is read-write. */
TEMBRA_API int64_t tembra_tx_id(const tembra_tx* tx);
TEMBRA_API int64_t tembra_tx_size(const tembra_tx* tx);
TEMBRA_API int tembra_tx_writable(const tembra_tx* tx);

/* Copies the transaction's counters as they stand into *out. Errors:
 * TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_tx_stats_get(const tembra_tx* tx, tembra_tx_stats* out);

/* The root bucket: its nested buckets are the top-level buckets. Owned by the
 * transaction (valid until it ends); NULL for NULL or a transaction ended by
 * damage. */
TEMBRA_API tembra_bucket* tembra_tx_root(tembra_tx* tx);

/* A function run in a managed transaction. Return 0 to commit (update,
 * batch), any other value to roll back; tembra_update and tembra_batch then
 * return that value unchanged (use values outside the enum, negative ones say,
 * to tell your own from the library's). The transaction handle, with its
 * buckets and cursors, is valid only during the call; tembra_tx_commit and
 * tembra_tx_rollback refuse it. */
typedef int (*tembra_tx_fn)(tembra_tx* tx, void* user);

/* Runs `fn` in a read-write transaction and commits when it returns 0.
 * Returns 0 once committed; fn's non-zero value (after the rollback); or the
 * error of the begin or of the commit (those of tembra_begin and
 * tembra_tx_commit). A call in fn that met damage makes it TEMBRA_DAMAGE,
 * whatever fn returns. */
TEMBRA_API int tembra_update(tembra_db* db, tembra_tx_fn fn, void* user);

/* Runs `fn` in a read-only transaction, then rolls it back; returns fn's value,
 * or the error of the begin (TEMBRA_DAMAGE as in tembra_update). */
TEMBRA_API int tembra_view(tembra_db* db, tembra_tx_fn fn, void* user);

/* Group commit: runs `fn` in a read-write transaction shared with the calls
 * of other threads gathered meanwhile, and commits them together. Returns 0
 * once that commit succeeded, else as tembra_update. fn may run more than
 * once (when another call's fn fails, the others run again without it) and on
 * another thread than the caller's: it must be harmless to repeat and must not
 * begin a read-write transaction or call update/batch. Safe from many threads. */
TEMBRA_API int tembra_batch(tembra_db* db, tembra_tx_fn fn, void* user);

/* ---- Buckets -------------------------------------------------------------- */

/* The nested bucket `name` (name_len bytes) of `parent` (the root for the
 * top-level buckets). The handle is owned by the transaction and valid until
 * it ends. Errors: TEMBRA_NOT_FOUND (*out NULL: absent, or a plain pair),
 * TEMBRA_TX_CLOSED, TEMBRA_DAMAGE, TEMBRA_NO_MEMORY, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_bucket_bucket(tembra_bucket* parent, const void* name,
                                             size_t name_len, tembra_bucket** out);

/* A new, empty nested bucket `name` of `parent`; `out` may be NULL. The name is
 * copied; the handle as above. Errors: TEMBRA_TX_CLOSED,
 * TEMBRA_TX_NOT_WRITABLE, TEMBRA_BUCKET_NAME_REQUIRED (empty name),
 * TEMBRA_BUCKET_EXISTS, TEMBRA_INCOMPATIBLE_VALUE (a plain pair holds the
 * name), TEMBRA_BUCKET_NOT_FOUND (the parent was removed),
 * TEMBRA_NESTING_TOO_DEEP (the parent lies at depth 1000), TEMBRA_DAMAGE,
 * TEMBRA_NO_MEMORY, TEMBRA_MISUSE.
 * Nothing changes on error. */
TEMBRA_API tembra_error tembra_bucket_create_bucket(tembra_bucket* parent, const void* name,
                                                    size_t name_len, tembra_bucket** out);

/* As tembra_bucket_create_bucket, but an existing nested bucket `name` is no
 * error: it is returned. */
TEMBRA_API tembra_error tembra_bucket_create_bucket_if_absent(tembra_bucket* parent,
                                                              const void* name, size_t name_len,
                                                              tembra_bucket** out);

/* Removes the nested bucket `name` of `parent` with everything in it. Handles
 * of the removed buckets stay valid until the transaction ends; they show an
 * empty bucket, and writes through them give TEMBRA_BUCKET_NOT_FOUND. Errors:
 * TEMBRA_TX_CLOSED, TEMBRA_TX_NOT_WRITABLE, TEMBRA_BUCKET_NOT_FOUND,
 * TEMBRA_INCOMPATIBLE_VALUE (a plain pair), TEMBRA_DAMAGE, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_bucket_delete_bucket(tembra_bucket* parent, const void* name,
                                                    size_t name_len);

/* Stores `value` under `key` (both copied), replacing a plain pair of that key.
 * Errors: TEMBRA_TX_CLOSED, TEMBRA_TX_NOT_WRITABLE, TEMBRA_KEY_REQUIRED (empty
 * key), TEMBRA_KEY_TOO_LARGE (over 32768 bytes), TEMBRA_VALUE_TOO_LARGE (over
 * 2^31 - 2 bytes), TEMBRA_INCOMPATIBLE_VALUE (the key names a nested bucket),
 * TEMBRA_BUCKET_NOT_FOUND (the bucket was removed), TEMBRA_DAMAGE,
 * TEMBRA_NO_MEMORY, TEMBRA_MISUSE (NULL key or value with a length). Nothing
 * changes on error. */
TEMBRA_API tembra_error tembra_bucket_put(tembra_bucket* b, const void* key, size_t key_len,
                                          const void* value, size_t value_len);

/* The value of the plain pair `key`: *value points to value_len bytes owned by
 * the database, valid until the transaction ends (read-write: until its next
 * change); never NULL on success, also for an empty value. Errors:
 * TEMBRA_NOT_FOUND (absent, or a nested bucket; *value NULL, *value_len 0),
 * TEMBRA_TX_CLOSED, TEMBRA_DAMAGE, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_bucket_get(tembra_bucket* b, const void* key, size_t key_len,
                                          const void** value, size_t* value_len);

/* Removes the plain pair `key`; an absent key is no error. Errors:
 * TEMBRA_TX_CLOSED, TEMBRA_TX_NOT_WRITABLE, TEMBRA_INCOMPATIBLE_VALUE (a
 * nested bucket: use tembra_bucket_delete_bucket), TEMBRA_BUCKET_NOT_FOUND
 * (the bucket was removed), TEMBRA_DAMAGE, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_bucket_delete(tembra_bucket* b, const void* key, size_t key_len);

/* The bucket's sequence counter (0 for a new bucket or on error). */
TEMBRA_API uint64_t tembra_bucket_sequence(tembra_bucket* b);

/* Sets the sequence counter. Errors: TEMBRA_TX_CLOSED, TEMBRA_TX_NOT_WRITABLE,
 * TEMBRA_BUCKET_NOT_FOUND, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_bucket_set_sequence(tembra_bucket* b, uint64_t value);

/* Raises the sequence counter by one and stores the new value in *value (1
 * for a new bucket). Errors: as tembra_bucket_set_sequence. */
TEMBRA_API tembra_error tembra_bucket_next_sequence(tembra_bucket* b, uint64_t* value);

/* How full the commit packs the bucket's changed pages, from 0.1 to 1.0
 * (default 0.5); the setting holds for this handle for the rest of the
 * transaction. The getter gives 0 for NULL. */
TEMBRA_API double tembra_bucket_fill_percent(const tembra_bucket* b);
TEMBRA_API tembra_error tembra_bucket_set_fill_percent(tembra_bucket* b, double fill);

/* What the bucket's tree occupies, summed over it and its nested buckets. */
typedef struct tembra_bucket_stats {
  int64_t branch_page_n;
  int64_t branch_overflow_n;
  int64_t leaf_page_n;
  int64_t leaf_overflow_n;
  int64_t key_n;        /* elements, nested bucket names included */
  int64_t depth;        /* levels of the deepest tree */
  int64_t branch_alloc; /* bytes */
  int64_t branch_inuse;
  int64_t leaf_alloc;
  int64_t leaf_inuse;
  int64_t bucket_n; /* this bucket and its nested buckets */
  int64_t inline_bucket_n;
  int64_t inline_bucket_inuse; /* bytes */
} tembra_bucket_stats;

/* Fills *out. Errors: TEMBRA_TX_CLOSED, TEMBRA_DAMAGE, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_bucket_stats_get(tembra_bucket* b, tembra_bucket_stats* out);

/* ---- Cursors -------------------------------------------------------------- */

/* A new cursor over the elements of `b` in key order. Owned by the
 * transaction: released by tembra_cursor_close or when the transaction ends.
 * Errors: TEMBRA_TX_CLOSED, TEMBRA_NO_MEMORY, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_cursor_open(tembra_bucket* b, tembra_cursor** out);

/* Releases the cursor before its transaction ends (NULL: nothing). */
TEMBRA_API void tembra_cursor_close(tembra_cursor* c);

/* Moves the cursor: to the first or last element, the one after or before
 * the current one, or the first whose key is not less than `seek_key`. On
 * success the element's key and value are stored (the value pointer is NULL
 * with length 0 for a nested bucket, non-NULL for a plain pair); they are
 * owned by the database, valid as tembra_bucket_get's. Changes between moves
 * are seen: next and prev step from the key the cursor last stood on. Any
 * output pointer may be NULL. Errors: TEMBRA_NOT_FOUND (no such element: empty
 * bucket or past an end; next and prev stay there until first, last or seek),
 * TEMBRA_TX_CLOSED, TEMBRA_DAMAGE, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_cursor_first(tembra_cursor* c, const void** key, size_t* key_len,
                                            const void** value, size_t* value_len);
TEMBRA_API tembra_error tembra_cursor_last(tembra_cursor* c, const void** key, size_t* key_len,
                                           const void** value, size_t* value_len);
TEMBRA_API tembra_error tembra_cursor_next(tembra_cursor* c, const void** key, size_t* key_len,
                                           const void** value, size_t* value_len);
TEMBRA_API tembra_error tembra_cursor_prev(tembra_cursor* c, const void** key, size_t* key_len,
                                           const void** value, size_t* value_len);
TEMBRA_API tembra_error tembra_cursor_seek(tembra_cursor* c, const void* seek_key,
                                           size_t seek_key_len, const void** key, size_t* key_len,
                                           const void** value, size_t* value_len);

/* Removes the plain pair under the cursor, which then stands in the gap it
 * left; without an element under it nothing changes. Errors:
 * TEMBRA_TX_CLOSED, TEMBRA_TX_NOT_WRITABLE, TEMBRA_BUCKET_NOT_FOUND (the bucket
 * was removed), TEMBRA_INCOMPATIBLE_VALUE (a nested bucket), TEMBRA_DAMAGE,
 * TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_cursor_delete(tembra_cursor* c);

/* ---- Check, copy, compaction ---------------------------------------------- */

/* Called with each finding of the check: a text of `len` bytes, NUL-terminated,
 * valid during the call. Return 0 to go on, non-zero to stop the check. */
typedef int (*tembra_check_fn)(const char* finding, size_t len, void* user);

/* Runs the consistency check of the transaction's view (it changes nothing),
 * calling `fn` (may be NULL) on the calling thread with each finding in turn;
 * *findings (may be NULL) gets their number. TEMBRA_OK also when there are
 * findings: the check itself ran. Keep the transaction unused meanwhile.
 * Errors: TEMBRA_TX_CLOSED, TEMBRA_NO_MEMORY, TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_tx_check(tembra_tx* tx, tembra_check_fn fn, void* user,
                                        size_t* findings);

/* Writes a complete database file as the transaction sees it to `path`
 * (created with permission bits `mode`, 0 = 0600; former content replaced) and
 * flushes it; a failed copy removes the file. Errors: TEMBRA_TX_CLOSED,
 * TEMBRA_ERROR (open, write, flush, close; the path is the database file
 * itself), TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_tx_copy_path(tembra_tx* tx, const char* path, unsigned int mode);

/* Streams the same file to the open descriptor `fd` at its position (not
 * closed, not flushed); *written (may be NULL) gets the bytes written, also on
 * error. Errors: TEMBRA_TX_CLOSED, TEMBRA_ERROR (a write failed), TEMBRA_MISUSE. */
TEMBRA_API tembra_error tembra_tx_copy_fd(tembra_tx* tx, int fd, int64_t* written);

/* Copies every plain pair, nested bucket and bucket sequence of `src` into
 * `dst` (meant to be empty), as one read-only transaction of `src` sees them,
 * committing whenever the bytes written pass `tx_max_size` (0: one
 * transaction). The calling thread must hold no transaction of `dst`.
 * Errors: TEMBRA_ERROR ("compact: source and destination are the same
 * database", I/O), TEMBRA_DATABASE_READ_ONLY (dst), those of put and commit;
 * commits made before an error stay in dst. */
TEMBRA_API tembra_error tembra_compact(tembra_db* dst, tembra_db* src, int64_t tx_max_size);

/* Opens `src_path` read-only, creates the new database `dst_path` and
 * compacts the first into the second with `options` (NULL = defaults) for
 * both, then closes both; the file sizes before (source) and after (new file)
 * go to *src_size and *dst_size (each may be NULL). Errors: TEMBRA_ERROR
 * ("compact: destination PATH exists": no file is overwritten), those of
 * tembra_open and tembra_compact; a new file left after an error is
 * incomplete. */
TEMBRA_API tembra_error tembra_compact_file(const char* dst_path, const char* src_path,
                                            int64_t tx_max_size, const tembra_options* options,
                                            int64_t* src_size, int64_t* dst_size);

#ifdef __cplusplus
}
#endif

#endif /* TEMBRA_C_TEMBRA_H */
