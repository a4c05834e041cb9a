/* Tests of the C interface, compiled as C: every call, on success and on its
 * error paths, over files in a fresh temporary directory.
 *
 *   tembra_c_test [NAME]   runs the test NAME, or all of them. */
#define _POSIX_C_SOURCE 200809L
#include "tembra/c/tembra.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Runs a table of test functions over the library in one process, with the database files kept
   under the temporary directory named in `dir`. main fills `dir` before the first test, and
   path_of builds the file names from it. A test that needs a filled database takes one from fresh.
   A failed check prints the library's last error, adds to `failures` and returns from the test at
   once, skipping its remaining steps and closes. main compares the counter before and after a test
   to print its result, and turns the total into the exit status. */
static char dir[256];
/* Goes up by at most one per test, since a failed check also ends the test. It has no lock:
   batch_thread hands its result back in its argument instead of checking it there. */
static int failures;

/* The bare `return` limits this macro to functions returning void; helpers with a result, such as
   fresh and holds, report failure through their return value. The do/while wrapper makes the whole
   a single statement, so it can stand in an unbraced loop or if. */
#define CHECK(cond)                                                                      \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      fprintf(stderr, "%s:%d: failed: %s (last error: %s)\n", __FILE__, __LINE__, #cond, \
              tembra_last_error());                                                      \
      failures++;                                                                        \
      return;                                                                            \
    }                                                                                    \
  } while (0)

/* `expr` returns `code`. */
#define CHECK_CODE(expr, code)                                                                    \
  do {                                                                                            \
    int got_ = (expr);                                                                            \
    if (got_ != (code)) {                                                                         \
      fprintf(stderr, "%s:%d: %s gave %s, want %s (last error: %s)\n", __FILE__, __LINE__, #expr, \
              tembra_error_name(got_), tembra_error_name(code), tembra_last_error());             \
      failures++;                                                                                 \
      return;                                                                                     \
    }                                                                                             \
  } while (0)

/* The expression runs once, into got_, so a call with side effects can be passed directly. */
#define CHECK_OK(expr) CHECK_CODE(expr, TEMBRA_OK)

/* Results rotate through four static buffers, so a string lasts until the fourth call after it:
   calls 1 to 4 fill buffers 0 to 3, and call 5 overwrites the first. That allows two paths in one
   call, as tembra_compact_file needs. The counter is unguarded, so call this from the main thread,
   as the tests do. */
static const char* path_of(const char* name) {
  static char buf[4][512];
  static int next;
  char* p = buf[next++ % 4];
  snprintf(p, 512, "%s/%s", dir, name);
  return p;
}

/* A new database at `name` with bucket "b" holding the pairs k0 .. k(n-1). */
static tembra_db* fresh(const char* name, int n) {
  tembra_db* db = NULL;
  tembra_tx* tx = NULL;
  tembra_bucket* b = NULL;
  tembra_options o;
  int i;
  /* Zeroed options stand for the defaults, so the page size is the one setting changed. It is
     fixed at 4096 because test_transactions and test_damage calculate with that number whatever
     the system's page size is. */
  memset(&o, 0, sizeof o);
  o.page_size = 4096;
  /* Removes any earlier file of this name, so the bucket creation below can't meet an existing
     "b". A missing file is the normal case, hence the ignored result. */
  unlink(path_of(name));
  /* Any failure in this function gives NULL without releasing what was opened; callers test for
     NULL first and stop there. */
  if (tembra_open(path_of(name), &o, &db) != TEMBRA_OK) return NULL;
  if (tembra_begin(db, 1, &tx) != TEMBRA_OK) return NULL;
  if (tembra_bucket_create_bucket(tembra_tx_root(tx), "b", 1, &b) != TEMBRA_OK) return NULL;
  /* Five digits with leading zeros make byte order agree with number order: k00009 comes before
     k00010, whereas k9 would come after k10. The cursor tests depend on this order. */
  for (i = 0; i < n; i++) {
    char key[32], value[32];
    /* snprintf returns the length without the terminating zero, so none is stored: i = 7 gives the
       6-byte key "k00007" and the 7-byte value "value 7". */
    int kl = snprintf(key, sizeof key, "k%05d", i);
    int vl = snprintf(value, sizeof value, "value %d", i);
    if (tembra_bucket_put(b, key, (size_t)kl, value, (size_t)vl) != TEMBRA_OK) return NULL;
  }
  if (tembra_tx_commit(tx) != TEMBRA_OK) return NULL;
  return db;
}

/* Compares by length first and then by bytes, because data from the library comes with a length
   and need not end in a zero. A NULL pointer equals no text, not even an empty one. */
static int equals(const void* p, size_t n, const char* text) {
  return p != NULL && n == strlen(text) && memcmp(p, text, n) == 0;
}

static void test_version(void) {
  /* Starting at -1 makes a number that the call fails to write stand out. */
  int major = -1, minor = -1, patch = -1;
  const char* text = tembra_version(&major, &minor, &patch);
  char want[64];
  CHECK(major == TEMBRA_VERSION_MAJOR && minor == TEMBRA_VERSION_MINOR &&
        patch == TEMBRA_VERSION_PATCH);
  snprintf(want, sizeof want, "%d.%d.%d", major, minor, patch);
  CHECK(strcmp(text, want) == 0);
  CHECK(strcmp(text, TEMBRA_VERSION_STRING) == 0);
  /* Compares pointers, not text: the call must accept NULL for all three outputs and hand back the
     very same string as before. */
  CHECK(tembra_version(NULL, NULL, NULL) == text);
}

static void test_error_names(void) {
  CHECK(strcmp(tembra_error_name(TEMBRA_OK), "TEMBRA_OK") == 0);
  CHECK(strcmp(tembra_error_name(TEMBRA_TIMEOUT), "TEMBRA_TIMEOUT") == 0);
  CHECK(strcmp(tembra_error_name(TEMBRA_MISUSE), "TEMBRA_MISUSE") == 0);
  CHECK(strcmp(tembra_error_name(TEMBRA_NESTING_TOO_DEEP), "TEMBRA_NESTING_TOO_DEEP") == 0);
  /* CHECK_CODE passes whatever code it got to this function, including a callback's own -7, so
     numbers outside the library's range must still give a printable string. */
  CHECK(strcmp(tembra_error_name(-1), "unknown") == 0);
  CHECK(strcmp(tembra_error_name(999), "unknown") == 0);
}

static void test_open_close(void) {
  /* A non-null start value makes the NULL check below meaningful: it passes only if the failing
     open clears its output. `tx` and `none` further down use the same trick. */
  tembra_db* db = (tembra_db*)1;
  tembra_db* second = NULL;
  tembra_options o;
  int fd;
  struct stat st;

  memset(&o, 0, sizeof o);
  CHECK_CODE(tembra_open(NULL, NULL, &db), TEMBRA_MISUSE);
  CHECK(db == NULL);
  CHECK_CODE(tembra_open(path_of("x.db"), NULL, NULL), TEMBRA_MISUSE);

  /* Defaults: zero options and NULL options alike. */
  CHECK_OK(tembra_open(path_of("open.db"), &o, &db));
  CHECK(strcmp(tembra_db_path(db), path_of("open.db")) == 0);
  CHECK(!tembra_db_read_only(db));
  /* With no page size given, the engine takes the system's, so the expected number is asked for
     rather than written out. */
  CHECK(tembra_db_page_size(db) == (int)sysconf(_SC_PAGESIZE));
  CHECK(stat(path_of("open.db"), &st) == 0 && (st.st_mode & 0777) == 0600);

  /* The lock: a second handle waits for it no longer than its timeout. */
  o.timeout_ns = 50 * 1000 * 1000;
  /* The first handle is in this same process and still holds the lock, so handles exclude each
     other even within one process. The wait is 50 * 1000 * 1000 ns, or 50 ms. */
  CHECK_CODE(tembra_open(path_of("open.db"), &o, &second), TEMBRA_TIMEOUT);
  CHECK(second == NULL);
  CHECK(strcmp(tembra_last_error(), "timeout") == 0);
  /* Gives up the lock before the file is opened again read-only. */
  CHECK_OK(tembra_close(db));
  CHECK_OK(tembra_close(NULL));

  /* Read-only: the file opens with a shared lock and refuses writers. */
  memset(&o, 0, sizeof o);
  o.read_only = 1;
  CHECK_OK(tembra_open(path_of("open.db"), &o, &db));
  CHECK(tembra_db_read_only(db));
  {
    tembra_tx* tx = (tembra_tx*)1;
    CHECK_CODE(tembra_begin(db, 1, &tx), TEMBRA_DATABASE_READ_ONLY);
    CHECK(tx == NULL);
  }
  CHECK_OK(tembra_close(db));
  /* A read-only open does not create a missing file. The code is the general TEMBRA_ERROR, so the
     next check looks in the message for the system's reason. */
  CHECK_CODE(tembra_open(path_of("missing.db"), &o, &db), TEMBRA_ERROR);
  CHECK(strstr(tembra_last_error(), "no such file or directory") != NULL);

  /* Options that are data reach the engine: page size and mode. */
  memset(&o, 0, sizeof o);
  o.page_size = 1000;
  CHECK_CODE(tembra_open(path_of("bad-page.db"), &o, &db), TEMBRA_INVALID);
  /* The bad page size has to be refused before the file is created, so no file may be left behind. */
  CHECK(access(path_of("bad-page.db"), F_OK) != 0);
  o.page_size = 8192;
  o.mode = 0640;
  o.freelist_type = TEMBRA_FREELIST_HASHMAP;
  o.no_sync = 1;
  o.max_batch_size = 3;
  o.max_batch_delay_ns = -1;
  o.mmap_reserve = -1;
  CHECK_OK(tembra_open(path_of("page.db"), &o, &db));
  CHECK(tembra_db_page_size(db) == 8192);
  CHECK(stat(path_of("page.db"), &st) == 0 && (st.st_mode & 0777) == 0640);
  CHECK_OK(tembra_db_sync(db));
  CHECK_OK(tembra_close(db));

  /* A file that is not a database. */
  fd = open(path_of("garbage.db"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0);
  {
    char junk[16384];
    /* Fills 16384 bytes with one repeated value, so the open below is refused for what the file
       contains and not for its being empty. */
    memset(junk, 0x5a, sizeof junk);
    CHECK(write(fd, junk, sizeof junk) == (ssize_t)sizeof junk);
  }
  close(fd);
  memset(&o, 0, sizeof o);
  CHECK_CODE(tembra_open(path_of("garbage.db"), &o, &db), TEMBRA_INVALID);
  /* `db` still held the pointer of the handle closed above; the failed open must replace it with
     NULL. */
  CHECK(db == NULL);

  CHECK_CODE(tembra_db_sync(NULL), TEMBRA_MISUSE);
  /* A call that returns a plain value has no error code to give, so a NULL handle yields a neutral
     value, here 0. */
  CHECK(tembra_db_page_size(NULL) == 0);
}

static void test_transactions(void) {
  tembra_db* db = fresh("tx.db", 10);
  tembra_tx* tx = NULL;
  tembra_tx_stats ts;
  const void* v;
  size_t vl;
  int64_t id;
  CHECK(db != NULL);

  CHECK_CODE(tembra_begin(NULL, 0, &tx), TEMBRA_MISUSE);
  CHECK_CODE(tembra_begin(db, 0, NULL), TEMBRA_MISUSE);

  /* A read-only transaction sees the last commit; committing it is refused
   * (and releases it). */
  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK(!tembra_tx_writable(tx));
  id = tembra_tx_id(tx);
  /* The commit in fresh lies behind this id, and the checks below measure against it. */
  CHECK(id >= 2);
  /* A multiple of 4096 because fresh sets that page size. */
  CHECK(tembra_tx_size(tx) > 0 && tembra_tx_size(tx) % 4096 == 0);
  CHECK_OK(tembra_tx_stats_get(tx, &ts));
  CHECK_CODE(tembra_tx_stats_get(NULL, &ts), TEMBRA_MISUSE);
  CHECK_CODE(tembra_tx_commit(tx), TEMBRA_TX_NOT_WRITABLE);

  /* A rolled-back writer leaves nothing; a committed one raises the id. */
  CHECK_OK(tembra_begin(db, 1, &tx));
  CHECK(tembra_tx_writable(tx));
  /* A writer takes the id after the last commit, and a rollback gives it up: with id 2, this
     writer is 3, and the reader opened after the rollback sees 2 again. */
  CHECK(tembra_tx_id(tx) == id + 1);
  CHECK_OK(tembra_bucket_put(tembra_tx_root(tx), "gone", 4, "x", 1));
  CHECK_OK(tembra_tx_rollback(tx));
  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK_CODE(tembra_bucket_get(tembra_tx_root(tx), "gone", 4, &v, &vl), TEMBRA_NOT_FOUND);
  CHECK(tembra_tx_id(tx) == id);
  CHECK_OK(tembra_tx_rollback(tx));

  CHECK_CODE(tembra_tx_commit(NULL), TEMBRA_MISUSE);
  CHECK_CODE(tembra_tx_rollback(NULL), TEMBRA_MISUSE);
  CHECK(tembra_tx_root(NULL) == NULL);
  CHECK(tembra_tx_id(NULL) == -1);
  CHECK_OK(tembra_close(db));
}

/* The pairs of bucket "b" of `path_name` equal "k00000".."k(n-1)". */
static int holds(tembra_db* db, int n) {
  tembra_tx* tx = NULL;
  tembra_bucket* b = NULL;
  int i, ok = 1;
  if (tembra_begin(db, 0, &tx) != TEMBRA_OK) return 0;
  /* A failed lookup only clears `ok` instead of returning, so the rollback below still ends the
     transaction and the caller can close the database. */
  if (tembra_bucket_bucket(tembra_tx_root(tx), "b", 1, &b) != TEMBRA_OK) ok = 0;
  for (i = 0; ok && i < n; i++) {
    char key[32], value[32];
    const void* v;
    size_t vl;
    int kl = snprintf(key, sizeof key, "k%05d", i);
    snprintf(value, sizeof value, "value %d", i);
    ok = tembra_bucket_get(b, key, (size_t)kl, &v, &vl) == TEMBRA_OK && equals(v, vl, value);
  }
  tembra_tx_rollback(tx);
  return ok;
}

static void test_buckets_and_pairs(void) {
  tembra_db* db = fresh("bucket.db", 0);
  tembra_tx* tx = NULL;
  tembra_bucket *root, *b = NULL, *again = NULL, *nested = NULL, *none = (tembra_bucket*)1;
  const void* v = (const void*)1;
  size_t vl = 7;
  uint64_t seq = 0;
  /* One byte more than 32768, a length the put below must refuse. Being static keeps the array off
     the stack. */
  static char big_key[32769];
  tembra_bucket_stats bs;
  CHECK(db != NULL);
  memset(big_key, 'k', sizeof big_key);

  CHECK_OK(tembra_begin(db, 1, &tx));
  /* The root and the buckets reached through it belong to this transaction, which is why later
     transactions look up "b" and "inner" again rather than reuse the handles. */
  root = tembra_tx_root(tx);
  CHECK(root != NULL);

  /* Lookup, creation and its errors. */
  CHECK_CODE(tembra_bucket_bucket(root, "absent", 6, &none), TEMBRA_NOT_FOUND);
  CHECK(none == NULL);
  CHECK_OK(tembra_bucket_bucket(root, "b", 1, &b));
  CHECK_CODE(tembra_bucket_create_bucket(root, "b", 1, &again), TEMBRA_BUCKET_EXISTS);
  CHECK(strcmp(tembra_last_error(), "bucket already exists") == 0);
  CHECK(again == NULL);
  CHECK_OK(tembra_bucket_create_bucket_if_absent(root, "b", 1, &again));
  CHECK(again != NULL);
  /* The output handle may be NULL when creating a bucket, but not when looking one up, as the last
     check of this group shows. An empty name has its own error, while a NULL name with length 3 is
     misuse. */
  CHECK_CODE(tembra_bucket_create_bucket(root, "", 0, NULL), TEMBRA_BUCKET_NAME_REQUIRED);
  CHECK_CODE(tembra_bucket_create_bucket(root, NULL, 3, NULL), TEMBRA_MISUSE);
  CHECK_CODE(tembra_bucket_create_bucket(NULL, "x", 1, NULL), TEMBRA_MISUSE);
  CHECK_CODE(tembra_bucket_bucket(root, "b", 1, NULL), TEMBRA_MISUSE);

  /* Pairs: put, get (with binary keys and an empty value), delete. */
  CHECK_OK(tembra_bucket_put(b, "a", 1, "1", 1));
  /* The key holds a zero byte, so its length must be given as 3. If it were cut at the zero, the
     later get of "z" with length 1 would find it. */
  CHECK_OK(tembra_bucket_put(b, "z\0z", 3, "", 0));
  CHECK_OK(tembra_bucket_get(b, "a", 1, &v, &vl));
  CHECK(equals(v, vl, "1"));
  CHECK_OK(tembra_bucket_get(b, "z\0z", 3, &v, &vl));
  /* An empty value comes back as a non-null pointer with length 0, while an absent key gives NULL.
     Callers can thus tell the two apart by the pointer. */
  CHECK(v != NULL && vl == 0);
  CHECK_CODE(tembra_bucket_get(b, "z", 1, &v, &vl), TEMBRA_NOT_FOUND);
  CHECK(v == NULL && vl == 0);
  CHECK_CODE(tembra_bucket_get(b, "a", 1, NULL, &vl), TEMBRA_MISUSE);
  CHECK_CODE(tembra_bucket_put(b, "", 0, "v", 1), TEMBRA_KEY_REQUIRED);
  CHECK_CODE(tembra_bucket_put(b, big_key, sizeof big_key, "v", 1), TEMBRA_KEY_TOO_LARGE);
  CHECK_CODE(tembra_bucket_put(b, "a", 1, NULL, 1), TEMBRA_MISUSE);
  CHECK_CODE(tembra_bucket_put(NULL, "a", 1, "v", 1), TEMBRA_MISUSE);
  CHECK_OK(tembra_bucket_delete(b, "a", 1));
  CHECK_OK(tembra_bucket_delete(b, "a", 1)); /* absent: no error */
  CHECK_CODE(tembra_bucket_get(b, "a", 1, &v, &vl), TEMBRA_NOT_FOUND);

  /* A nested bucket is no plain pair, and the other way round. */
  CHECK_OK(tembra_bucket_create_bucket(b, "inner", 5, &nested));
  CHECK_OK(tembra_bucket_put(nested, "deep", 4, "yes", 3));
  CHECK_CODE(tembra_bucket_put(b, "inner", 5, "v", 1), TEMBRA_INCOMPATIBLE_VALUE);
  CHECK_CODE(tembra_bucket_get(b, "inner", 5, &v, &vl), TEMBRA_NOT_FOUND);
  CHECK_CODE(tembra_bucket_delete(b, "inner", 5), TEMBRA_INCOMPATIBLE_VALUE);
  CHECK_CODE(tembra_bucket_create_bucket(b, "z\0z", 3, NULL), TEMBRA_INCOMPATIBLE_VALUE);
  CHECK_CODE(tembra_bucket_delete_bucket(b, "z\0z", 3), TEMBRA_INCOMPATIBLE_VALUE);
  /* Deleting a missing bucket is an error, unlike deleting a missing key above. */
  CHECK_CODE(tembra_bucket_delete_bucket(b, "nope", 4), TEMBRA_BUCKET_NOT_FOUND);

  /* Sequences and the fill factor. */
  CHECK(tembra_bucket_sequence(b) == 0);
  /* The counter is raised first and then returned: from 0 the call gives 1, and after being set to
     41 it gives 42. */
  CHECK_OK(tembra_bucket_next_sequence(b, &seq));
  CHECK(seq == 1);
  CHECK_OK(tembra_bucket_set_sequence(b, 41));
  CHECK_OK(tembra_bucket_next_sequence(b, &seq));
  CHECK(seq == 42 && tembra_bucket_sequence(b) == 42);
  CHECK_CODE(tembra_bucket_next_sequence(b, NULL), TEMBRA_MISUSE);
  CHECK(tembra_bucket_fill_percent(b) == 0.5);
  CHECK_OK(tembra_bucket_set_fill_percent(b, 0.9));
  /* 0.9 has no exact binary form, so this equality holds only if the setting keeps full double
     precision; a trip through float would change it. */
  CHECK(tembra_bucket_fill_percent(b) == 0.9);
  CHECK(tembra_bucket_fill_percent(NULL) == 0);

  /* Statistics: "z\0z" and "inner" in b, "deep" in inner; b and inner. */
  CHECK_OK(tembra_bucket_stats_get(b, &bs));
  /* Taken before the commit, so the counts cover changes still pending in this transaction. The
     few pairs need no more than one level. */
  CHECK(bs.key_n == 3 && bs.bucket_n == 2 && bs.depth == 1);
  CHECK_CODE(tembra_bucket_stats_get(b, NULL), TEMBRA_MISUSE);
  CHECK_OK(tembra_tx_commit(tx));

  /* Read-only: lookups work, every change is refused. */
  CHECK_OK(tembra_begin(db, 0, &tx));
  root = tembra_tx_root(tx);
  CHECK_OK(tembra_bucket_bucket(root, "b", 1, &b));
  CHECK(tembra_bucket_sequence(b) == 42);
  CHECK_OK(tembra_bucket_bucket(b, "inner", 5, &nested));
  CHECK_OK(tembra_bucket_get(nested, "deep", 4, &v, &vl));
  CHECK(equals(v, vl, "yes"));
  CHECK_CODE(tembra_bucket_put(b, "k", 1, "v", 1), TEMBRA_TX_NOT_WRITABLE);
  /* The key "k" is absent, which a writable transaction would accept without error; the refusal
     shows that writability counts before the key does. */
  CHECK_CODE(tembra_bucket_delete(b, "k", 1), TEMBRA_TX_NOT_WRITABLE);
  CHECK_CODE(tembra_bucket_create_bucket(b, "n", 1, NULL), TEMBRA_TX_NOT_WRITABLE);
  CHECK_CODE(tembra_bucket_create_bucket_if_absent(b, "n", 1, NULL), TEMBRA_TX_NOT_WRITABLE);
  CHECK_CODE(tembra_bucket_delete_bucket(b, "inner", 5), TEMBRA_TX_NOT_WRITABLE);
  CHECK_CODE(tembra_bucket_set_sequence(b, 1), TEMBRA_TX_NOT_WRITABLE);
  CHECK_CODE(tembra_bucket_next_sequence(b, &seq), TEMBRA_TX_NOT_WRITABLE);
  CHECK_OK(tembra_tx_rollback(tx));

  /* Removal: handles of the removed bucket show it empty and refuse writes. */
  CHECK_OK(tembra_begin(db, 1, &tx));
  root = tembra_tx_root(tx);
  CHECK_OK(tembra_bucket_bucket(root, "b", 1, &b));
  CHECK_OK(tembra_bucket_bucket(b, "inner", 5, &nested));
  CHECK_OK(tembra_bucket_delete_bucket(root, "b", 1));
  CHECK_CODE(tembra_bucket_get(nested, "deep", 4, &v, &vl), TEMBRA_NOT_FOUND);
  CHECK_CODE(tembra_bucket_put(nested, "k", 1, "v", 1), TEMBRA_BUCKET_NOT_FOUND);
  /* The removal is visible inside the same transaction, before any commit. */
  CHECK_CODE(tembra_bucket_bucket(root, "b", 1, &b), TEMBRA_NOT_FOUND);
  CHECK_OK(tembra_tx_commit(tx));
  CHECK_OK(tembra_close(db));
}

static void test_cursors(void) {
  tembra_db* db = fresh("cursor.db", 100);
  tembra_tx* tx = NULL;
  tembra_bucket* b = NULL;
  tembra_cursor *c = NULL, *other = NULL, *none = NULL;
  const void *k, *v;
  size_t kl, vl;
  int n;
  CHECK(db != NULL);

  CHECK_OK(tembra_begin(db, 1, &tx));
  CHECK_OK(tembra_bucket_bucket(tembra_tx_root(tx), "b", 1, &b));
  /* Sorts directly after "k00050", its own prefix, and before "k00051", since '0' is below '1' in
     the last digit. The bucket now has 101 elements. */
  CHECK_OK(tembra_bucket_create_bucket(b, "k00050x", 7, NULL));
  CHECK_OK(tembra_cursor_open(b, &c));
  CHECK_OK(tembra_cursor_open(b, &other));
  CHECK_CODE(tembra_cursor_open(NULL, &none), TEMBRA_MISUSE);
  CHECK(none == NULL);
  CHECK_CODE(tembra_cursor_open(b, NULL), TEMBRA_MISUSE);

  CHECK_OK(tembra_cursor_first(c, &k, &kl, &v, &vl));
  CHECK(equals(k, kl, "k00000") && equals(v, vl, "value 0"));
  CHECK_OK(tembra_cursor_next(c, &k, &kl, NULL, NULL));
  CHECK(equals(k, kl, "k00001"));
  CHECK_OK(tembra_cursor_prev(c, &k, &kl, &v, &vl));
  CHECK(equals(k, kl, "k00000"));
  /* Stepping back from the first element gives no key and clears the key outputs. The call to last
     that follows sets a new position by itself. */
  CHECK_CODE(tembra_cursor_prev(c, &k, &kl, &v, &vl), TEMBRA_NOT_FOUND);
  CHECK(k == NULL && kl == 0);
  CHECK_OK(tembra_cursor_last(c, &k, &kl, &v, &vl));
  CHECK(equals(k, kl, "k00099"));
  CHECK_CODE(tembra_cursor_next(c, &k, &kl, &v, &vl), TEMBRA_NOT_FOUND);

  /* Seek lands on the first key not below; the nested bucket has no value. */
  CHECK_OK(tembra_cursor_seek(c, "k00050", 6, &k, &kl, &v, &vl));
  CHECK(equals(k, kl, "k00050") && equals(v, vl, "value 50"));
  CHECK_OK(tembra_cursor_next(c, &k, &kl, &v, &vl));
  CHECK(equals(k, kl, "k00050x") && v == NULL && vl == 0);
  /* No key equals "k0004". "k00039" is below it, because '3' is less than '4' in the fifth byte,
     and "k00040" is the first key above it. */
  CHECK_OK(tembra_cursor_seek(c, "k0004", 5, &k, &kl, &v, &vl));
  CHECK(equals(k, kl, "k00040"));
  CHECK_CODE(tembra_cursor_seek(c, "z", 1, &k, &kl, &v, &vl), TEMBRA_NOT_FOUND);
  CHECK_CODE(tembra_cursor_seek(c, NULL, 1, &k, &kl, &v, &vl), TEMBRA_MISUSE);

  /* Delete under the cursor: it stands in the gap. */
  CHECK_OK(tembra_cursor_seek(c, "k00010", 6, &k, &kl, &v, &vl));
  CHECK_OK(tembra_cursor_delete(c));
  CHECK_OK(tembra_cursor_next(c, &k, &kl, &v, &vl));
  /* The step after a delete must not skip an element. Had the cursor moved onto "k00011" on
     deletion, this next would give "k00012". */
  CHECK(equals(k, kl, "k00011"));
  CHECK_OK(tembra_cursor_seek(c, "k00050x", 7, &k, &kl, &v, &vl));
  CHECK_CODE(tembra_cursor_delete(c), TEMBRA_INCOMPATIBLE_VALUE);
  CHECK_CODE(tembra_cursor_delete(NULL), TEMBRA_MISUSE);

  /* A full walk sees every element once. */
  n = 0;
  /* `other` was opened before the deletion through `c`, so this walk also shows that a cursor
     follows changes made through another one. The bound of 1000 ends the loop should next never
     run out. */
  if (tembra_cursor_first(other, &k, &kl, &v, &vl) == TEMBRA_OK) {
    do n++;
    while (tembra_cursor_next(other, &k, &kl, &v, &vl) == TEMBRA_OK && n < 1000);
  }
  CHECK(n == 100); /* 99 pairs left and the nested bucket */
  tembra_cursor_close(c);
  tembra_cursor_close(NULL);
  CHECK_OK(tembra_tx_commit(tx)); /* `other` goes with its transaction */

  /* Read-only cursors refuse to delete. */
  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK_OK(tembra_bucket_bucket(tembra_tx_root(tx), "b", 1, &b));
  CHECK_OK(tembra_cursor_open(b, &c));
  /* All outputs may be NULL; the call still places the cursor on an element, so the refusal that
     follows is due to the read-only transaction. */
  CHECK_OK(tembra_cursor_first(c, NULL, NULL, NULL, NULL));
  CHECK_CODE(tembra_cursor_delete(c), TEMBRA_TX_NOT_WRITABLE);
  CHECK_CODE(tembra_cursor_first(NULL, &k, &kl, &v, &vl), TEMBRA_MISUSE);
  CHECK_OK(tembra_tx_rollback(tx));
  CHECK_OK(tembra_close(db));
}

/* ---- update / view / batch ---- */

static int put_pair(tembra_tx* tx, void* user) {
  /* `user` is the key as a C string. The bucket is created only if absent because whichever of the
     batch threads comes first has to work as well as the later ones. Errors are returned, so the
     managed call can pass them on. */
  const char* key = (const char*)user;
  tembra_bucket* b = NULL;
  int err = tembra_bucket_create_bucket_if_absent(tembra_tx_root(tx), "m", 1, &b);
  if (err != TEMBRA_OK) return err;
  return tembra_bucket_put(b, key, strlen(key), "v", 1);
}

/* Makes a real change before returning its own error -7, so look can later tell whether the
   rollback removed "refused". The 1 for a failed put keeps that case apart from the expected -7. */
static int put_then_refuse(tembra_tx* tx, void* user) {
  (void)user;
  if (put_pair(tx, "refused") != TEMBRA_OK) return 1;
  return -7;
}

/* Ending a managed transaction is up to tembra_update, so both calls must be refused. Their codes
   go out through `user`, and returning 0 lets the update itself commit normally. */
static int commit_by_hand(tembra_tx* tx, void* user) {
  int* codes = (int*)user;
  codes[0] = tembra_tx_commit(tx);
  codes[1] = tembra_tx_rollback(tx);
  return 0;
}

/* Filled by look: `found` counts how many of "one" and "refused" are visible, and `put` is the
   code of a write tried inside a view. */
struct view_result {
  int found;
  int put;
};

static int look(tembra_tx* tx, void* user) {
  struct view_result* r = (struct view_result*)user;
  tembra_bucket* b = NULL;
  const void* v;
  size_t vl;
  if (tembra_bucket_bucket(tembra_tx_root(tx), "m", 1, &b) != TEMBRA_OK) return 1;
  r->found = tembra_bucket_get(b, "one", 3, &v, &vl) == TEMBRA_OK;
  r->found += tembra_bucket_get(b, "refused", 7, &v, &vl) == TEMBRA_OK;
  r->put = tembra_bucket_put(b, "x", 1, "v", 1);
  /* A nonzero result of the callback's own, used to show that tembra_view passes it through
     unchanged. */
  return 5;
}

/* One per thread, owned by test_managed, whose joins keep the array alive while the threads use
   it. */
struct batch_arg {
  tembra_db* db;
  char key[16];
  int result;
};

/* Stores the code instead of checking it: the CHECK macros return no value, which does not fit
   this function, and they would change `failures` from several threads. */
static void* batch_thread(void* p) {
  struct batch_arg* a = (struct batch_arg*)p;
  a->result = tembra_batch(a->db, put_pair, a->key);
  return NULL;
}

static void test_managed(void) {
  tembra_db* db = fresh("managed.db", 0);
  struct view_result r = {0, 0};
  int codes[2] = {0, 0};
  struct batch_arg args[4];
  pthread_t threads[4];
  int i;
  tembra_tx* tx = NULL;
  tembra_bucket* b = NULL;
  const void* v;
  size_t vl;
  CHECK(db != NULL);

  /* Creates bucket "m" with "one", which look needs; the refused update then has to leave that
     pair as it is. */
  CHECK_OK(tembra_update(db, put_pair, "one"));
  CHECK_CODE(tembra_update(db, put_then_refuse, NULL), -7);
  CHECK_CODE(tembra_view(db, look, &r), 5);
  CHECK(r.found == 1 && r.put == TEMBRA_TX_NOT_WRITABLE);
  CHECK_OK(tembra_update(db, commit_by_hand, codes));
  CHECK(codes[0] == TEMBRA_MISUSE && codes[1] == TEMBRA_MISUSE);
  CHECK_CODE(tembra_update(NULL, put_pair, "x"), TEMBRA_MISUSE);
  CHECK_CODE(tembra_view(db, NULL, NULL), TEMBRA_MISUSE);

  for (i = 0; i < 4; i++) {
    args[i].db = db;
    snprintf(args[i].key, sizeof args[i].key, "batch%d", i);
    args[i].result = -1;
    CHECK(pthread_create(&threads[i], NULL, batch_thread, &args[i]) == 0);
  }
  /* Joining comes before any `result` is read, which guarantees that the writes made by the
     threads are visible here. */
  for (i = 0; i < 4; i++) pthread_join(threads[i], NULL);
  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK_OK(tembra_bucket_bucket(tembra_tx_root(tx), "m", 1, &b));
  for (i = 0; i < 4; i++) {
    CHECK(args[i].result == TEMBRA_OK);
    CHECK_OK(tembra_bucket_get(b, args[i].key, strlen(args[i].key), &v, &vl));
  }
  CHECK_OK(tembra_tx_rollback(tx));
  /* The callback's error must reach the caller through a batch just as it does through an update. */
  CHECK_CODE(tembra_batch(db, put_then_refuse, NULL), -7);
  CHECK_OK(tembra_close(db));
}

/* ---- statistics, check, copy, compaction ---- */

static void test_statistics(void) {
  tembra_db* db = fresh("stats.db", 1000);
  tembra_stats s;
  tembra_tx* tx = NULL;
  CHECK(db != NULL);
  /* Opens and ends one reader, so there is a transaction to count and none left open when the
     statistics are read. */
  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK_OK(tembra_tx_rollback(tx));
  CHECK_OK(tembra_db_stats(db, &s));
  CHECK(s.tx_n >= 1 && s.open_tx_n == 0);
  /* The reader above writes nothing, so these numbers must come from the commit that fresh made
     through this same handle. */
  CHECK(s.tx_stats.page_count > 0 && s.tx_stats.write > 0);
  CHECK_CODE(tembra_db_stats(db, NULL), TEMBRA_MISUSE);
  CHECK_CODE(tembra_db_stats(NULL, &s), TEMBRA_MISUSE);
  CHECK_OK(tembra_close(db));
}

/* Passed to count_finding: `n` counts its calls, and `stop_after` is the call at which it asks to
   stop, with 0 for no limit. */
struct findings {
  int n;
  int stop_after;
};

static int count_finding(const char* text, size_t len, void* user) {
  struct findings* f = (struct findings*)user;
  (void)text;
  (void)len;
  f->n++;
  /* A nonzero result stops the check. With stop_after 1 the first finding ends it; with 0 the left
     side is false and the check runs through. */
  return f->stop_after != 0 && f->n >= f->stop_after;
}

static void test_check(void) {
  tembra_db* db = fresh("check.db", 500);
  tembra_tx* tx = NULL;
  /* Not zero, so the check below proves that the call wrote the count. */
  size_t n = 99;
  struct findings f = {0, 0};
  CHECK(db != NULL);
  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK_OK(tembra_tx_check(tx, count_finding, &f, &n));
  CHECK(n == 0 && f.n == 0);
  CHECK_OK(tembra_tx_check(tx, NULL, NULL, NULL));
  CHECK_CODE(tembra_tx_check(NULL, NULL, NULL, &n), TEMBRA_MISUSE);
  CHECK_OK(tembra_tx_rollback(tx));
  CHECK_OK(tembra_close(db));
}

static void test_copy(void) {
  tembra_db* db = fresh("copy.db", 300);
  tembra_db* copy = NULL;
  tembra_tx* tx = NULL;
  tembra_options ro;
  int64_t written = -1;
  int fd;
  CHECK(db != NULL);
  memset(&ro, 0, sizeof ro);
  ro.read_only = 1;

  CHECK_OK(tembra_begin(db, 0, &tx));
  CHECK_OK(tembra_tx_copy_path(tx, path_of("copy-path.db"), 0));
  /* "copy.db" is the file being read, so copying onto it would overwrite the source. */
  CHECK_CODE(tembra_tx_copy_path(tx, path_of("copy.db"), 0), TEMBRA_ERROR);
  CHECK(strstr(tembra_last_error(), "is the database file itself") != NULL);
  CHECK_CODE(tembra_tx_copy_path(tx, NULL, 0), TEMBRA_MISUSE);
  fd = open(path_of("copy-fd.db"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0);
  CHECK_OK(tembra_tx_copy_fd(tx, fd, &written));
  /* The call reports the bytes written, one full image of the transaction's size. It leaves the
     descriptor open, so the test closes it. */
  CHECK(written == tembra_tx_size(tx));
  close(fd);
  CHECK_CODE(tembra_tx_copy_fd(tx, -1, &written), TEMBRA_ERROR);
  CHECK_OK(tembra_tx_rollback(tx));
  CHECK_OK(tembra_close(db));

  /* The source is closed by now, so both copies have to be complete databases by themselves. */
  CHECK_OK(tembra_open(path_of("copy-path.db"), &ro, &copy));
  CHECK(holds(copy, 300));
  CHECK_OK(tembra_close(copy));
  CHECK_OK(tembra_open(path_of("copy-fd.db"), &ro, &copy));
  CHECK(holds(copy, 300));
  CHECK_OK(tembra_close(copy));
}

static void test_compaction(void) {
  tembra_db* db = fresh("compact-src.db", 2000);
  tembra_db* dst = NULL;
  tembra_options o;
  int64_t src_size = 0, dst_size = 0;
  CHECK(db != NULL);
  /* The destination comes first, then the source. Naming the same database twice is refused. */
  CHECK_CODE(tembra_compact(db, db, 0), TEMBRA_ERROR);
  CHECK(strstr(tembra_last_error(), "same database") != NULL);
  CHECK_CODE(tembra_compact(NULL, db, 0), TEMBRA_MISUSE);
  unlink(path_of("compact-dst.db"));
  CHECK_OK(tembra_open(path_of("compact-dst.db"), NULL, &dst));
  CHECK_OK(tembra_compact(dst, db, 4096));
  CHECK(holds(dst, 2000));
  CHECK_OK(tembra_close(dst));
  /* Closing the source gives up its lock, because tembra_compact_file below opens the same file by
     path. */
  CHECK_OK(tembra_close(db));

  memset(&o, 0, sizeof o);
  unlink(path_of("compact-file.db"));
  CHECK_OK(tembra_compact_file(path_of("compact-file.db"), path_of("compact-src.db"), 0, &o,
                               &src_size, &dst_size));
  CHECK(src_size > 0 && dst_size > 0);
  /* Repeats the previous call, whose output now exists: an existing destination is refused rather
     than overwritten. */
  CHECK_CODE(tembra_compact_file(path_of("compact-file.db"), path_of("compact-src.db"), 0, NULL,
                                 &src_size, NULL),
             TEMBRA_ERROR);
  CHECK(strstr(tembra_last_error(), "exists") != NULL);
  CHECK_CODE(tembra_compact_file(NULL, path_of("compact-src.db"), 0, NULL, NULL, NULL),
             TEMBRA_MISUSE);
}

static void test_max_size(void) {
  tembra_db* db = NULL;
  tembra_tx* tx = NULL;
  tembra_bucket* b = NULL;
  tembra_options o;
  static char value[4000];
  int i, err = TEMBRA_OK;
  memset(&o, 0, sizeof o);
  o.page_size = 4096;
  o.max_size = 64 * 1024;
  unlink(path_of("max.db"));
  CHECK_OK(tembra_open(path_of("max.db"), &o, &db));
  CHECK_OK(tembra_begin(db, 1, &tx));
  CHECK_OK(tembra_bucket_create_bucket(tembra_tx_root(tx), "b", 1, &b));
  /* Up to 100 values of 4000 bytes make 400000 bytes, far over the limit of 64 * 1024 = 65536, so
     the size can't fit however the pages are laid out. */
  for (i = 0; i < 100 && err == TEMBRA_OK; i++) {
    char key[16];
    int kl = snprintf(key, sizeof key, "%04d", i);
    err = tembra_bucket_put(b, key, (size_t)kl, value, sizeof value);
  }
  CHECK_OK(err);
  /* The puts all succeed and the limit is met at commit. No rollback follows, and the close must
     work directly after the failed commit. */
  CHECK_CODE(tembra_tx_commit(tx), TEMBRA_MAX_SIZE_REACHED);
  CHECK_OK(tembra_close(db));
}

/* Damage: a tree page overwritten with garbage. */
static void test_damage(void) {
  tembra_db* db = fresh("damage.db", 2000);
  tembra_tx* tx = NULL;
  tembra_bucket* b = NULL;
  tembra_options ro;
  const void* v;
  size_t vl, n = 0;
  int fd, err;
  char junk[4096];
  struct findings f = {0, 1};
  CHECK(db != NULL);
  /* The handle is closed before the file is overwritten, so the open below starts anew from the
     damaged file. */
  CHECK_OK(tembra_close(db));

  /* Every page from 3 on: the trees, never the meta pages. */
  fd = open(path_of("damage.db"), O_WRONLY);
  CHECK(fd >= 0);
  memset(junk, 0xee, sizeof junk);
  {
    off_t off;
    struct stat st;
    CHECK(fstat(fd, &st) == 0);
    /* Starts at byte 12288 and goes on in whole 4096-byte pages, the size set by fresh; a partial
       page at the end would be left alone. */
    for (off = 3 * 4096; off + 4096 <= st.st_size; off += 4096) {
      CHECK(pwrite(fd, junk, sizeof junk, off) == (ssize_t)sizeof junk);
    }
  }
  close(fd);

  memset(&ro, 0, sizeof ro);
  ro.read_only = 1;
  /* Opening still succeeds with the trees destroyed; the damage comes to light when a tree page is
     read. */
  CHECK_OK(tembra_open(path_of("damage.db"), &ro, &db));
  CHECK_OK(tembra_begin(db, 0, &tx));
  err = tembra_bucket_bucket(tembra_tx_root(tx), "b", 1, &b);
  /* Either the bucket lookup or the get may be the first to read a bad page, so both feed the same
     `err`. */
  if (err == TEMBRA_OK) err = tembra_bucket_get(b, "k00001", 6, &v, &vl);
  CHECK_CODE(err, TEMBRA_DAMAGE);
  CHECK(strlen(tembra_last_error()) > 0);
  /* The transaction has ended; only its release is left. */
  CHECK(tembra_tx_root(tx) == NULL);
  CHECK(tembra_tx_id(tx) == -1);
  CHECK_CODE(tembra_tx_check(tx, NULL, NULL, NULL), TEMBRA_TX_CLOSED);
  /* The ended transaction still has to be given back, and that succeeds even after damage. */
  CHECK_OK(tembra_tx_rollback(tx));

  /* The check reports the damage as a finding; the callback may stop it. */
  CHECK_OK(tembra_begin(db, 0, &tx));
  /* The check itself returns TEMBRA_OK, because damage is its result and not its failure. The
     callback asks to stop at the first finding, so f.n stays at 1. */
  CHECK_OK(tembra_tx_check(tx, count_finding, &f, &n));
  CHECK(n >= 1 && f.n == 1);
  CHECK_OK(tembra_tx_rollback(tx));

  /* Damage met in a managed transaction makes its result TEMBRA_DAMAGE. */
  {
    struct view_result r = {0, 0};
    /* look returns 1 when its bucket lookup fails, but the damage takes precedence over the
       callback's own code. */
    CHECK_CODE(tembra_view(db, look, &r), TEMBRA_DAMAGE);
  }
  CHECK_OK(tembra_close(db));
}

/* `name` is what the command line argument is compared with and what main prints. */
struct test {
  const char* name;
  void (*fn)(void);
};

/* Tests run in this order, but none needs another to have run, since they use different file
   names; that lets one be run alone by name. A new test has to be added here to run. */
static const struct test tests[] = {
    {"version", test_version},
    {"error_names", test_error_names},
    {"open_close", test_open_close},
    {"transactions", test_transactions},
    {"buckets", test_buckets_and_pairs},
    {"cursors", test_cursors},
    {"managed", test_managed},
    {"statistics", test_statistics},
    {"check", test_check},
    {"copy", test_copy},
    {"compaction", test_compaction},
    {"max_size", test_max_size},
    {"damage", test_damage},
};

int main(int argc, char** argv) {
  size_t i;
  int ran = 0;
  const char* tmp = getenv("TMPDIR");
  /* An empty TMPDIR counts as unset. If the path is too long for `dir`, the cut drops the closing
     XXXXXX, and mkdtemp then fails instead of using a wrong directory. */
  snprintf(dir, sizeof dir, "%s/tembra_c_test.XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  for (i = 0; i < sizeof tests / sizeof tests[0]; i++) {
    if (argc > 1 && strcmp(argv[1], tests[i].name) != 0) continue;
    /* `failures` is a total over all tests, so only the difference tells whether this one failed. */
    int before = failures;
    tests[i].fn();
    ran++;
    printf("%s %s\n", failures == before ? "ok  " : "FAIL", tests[i].name);
  }
  {
    char cmd[300];
    /* Fits: `dir` has at most 255 characters and the command adds 9. The quotes keep a path with
       spaces in one piece. The removal also runs after failed tests, and its own failure prints a
       message without changing the exit status. */
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
  }
  /* Without an argument no test is skipped, so zero runs mean that a name was given and argv[1]
     exists. */
  if (ran == 0) {
    fprintf(stderr, "no test named %s\n", argv[1]);
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
