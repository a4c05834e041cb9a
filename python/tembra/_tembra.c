/* The compiled module of the Python package: DB, Tx, Bucket and Cursor over
 * the engine's C interface (tembra/c/tembra.h), and the exception classes.
 *
 * Lifetimes: a Tx holds its DB, a Bucket or Cursor its Tx. A Tx's handle is
 * NULL once it ended; every call through a Bucket or Cursor checks it first,
 * so nothing ever reaches a released handle. Values returned are copies.
 * The GIL is released around every call that may wait or take long (open,
 * close, begin, commit, copy, check, update/view/batch); a Tx is marked busy
 * meanwhile, and a DB counts such calls so that close() never releases a
 * handle in use. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

#include "tembra/c/tembra.h"

/* ---- Exceptions ------------------------------------------------------------ */

static PyObject* Error;

/* One row per exception class; PyInit__tembra walks the table in order and fills in `type`. A
   subclass must therefore stand after its base: Invalid comes before VersionMismatch and Checksum. */
struct exc_def {
  const char* name; /* the class name under the module */
  const char* base; /* NULL: Error */
  const char* doc;
  /* NULL until the module is initialised; afterwards a reference the table keeps, so exc_named can
     hand it out borrowed. */
  PyObject* type;
};

static struct exc_def exc_defs[] = {
    {"DatabaseNotOpen", NULL, "The database was closed.", NULL},
    {"Invalid", NULL, "The file is not a database of this engine, or an option is invalid.", NULL},
    {"VersionMismatch", "Invalid", "No meta page of a known version.", NULL},
    {"Checksum", "Invalid", "No meta page with a valid checksum.", NULL},
    {"InvalidMapping", NULL, "The database is not correctly mapped.", NULL},
    {"Timeout", NULL, "The file lock was not obtained in time.", NULL},
    {"ReadOnly", NULL, "A change in a read-only transaction or database.", NULL},
    {"TxClosed", NULL, "The transaction has ended.", NULL},
    {"FreePagesNotLoaded", NULL, "The free pages are not loaded.", NULL},
    {"BucketNotFound", NULL, "No bucket of that name.", NULL},
    {"BucketExists", NULL, "A bucket of that name exists.", NULL},
    {"KeyRequired", NULL, "An empty key or bucket name.", NULL},
    {"KeyTooLarge", NULL, "A key over 32768 bytes.", NULL},
    {"ValueTooLarge", NULL, "A value over 2**31 - 2 bytes.", NULL},
    {"MaxSizeReached", NULL, "The file would grow past max_size.", NULL},
    {"Incompatible", NULL, "A plain pair where a bucket is meant, or the other way round.", NULL},
    {"ReopenRequired", NULL, "A meta page write failed: the database must be reopened.", NULL},
    {"RemapWaitsForOwnReader", NULL,
     "The commit had to grow the mapping while this thread holds a read-only transaction.", NULL},
    {"Corrupt", NULL,
     "The engine met damage (its fatal error); the transaction has been rolled back.", NULL},
};

/* Looks a class up by a linear search with strcmp and returns a borrowed reference. A name that is
   not in the table gives the base class Error instead of failing, so a misspelt name here shows up
   only as a less specific exception. */
static PyObject* exc_named(const char* name) {
  size_t i;
  for (i = 0; i < sizeof exc_defs / sizeof exc_defs[0]; i++) {
    if (strcmp(exc_defs[i].name, name) == 0) return exc_defs[i].type;
  }
  return Error;
}

/* Maps an engine code to its class, borrowed. Some codes share a class: a write in a read-only
   transaction and one in a read-only database both give ReadOnly, and an empty bucket name and an
   empty key both give KeyRequired. A code without a case, TEMBRA_NOT_FOUND among them, gives the
   plain Error, so callers that treat "not found" as a normal answer test for it before they raise. */
static PyObject* exc_for(int code) {
  switch (code) {
    case TEMBRA_DATABASE_NOT_OPEN:
      return exc_named("DatabaseNotOpen");
    case TEMBRA_INVALID:
      return exc_named("Invalid");
    case TEMBRA_VERSION_MISMATCH:
      return exc_named("VersionMismatch");
    case TEMBRA_CHECKSUM:
      return exc_named("Checksum");
    case TEMBRA_INVALID_MAPPING:
      return exc_named("InvalidMapping");
    case TEMBRA_TIMEOUT:
      return exc_named("Timeout");
    case TEMBRA_TX_NOT_WRITABLE:
    case TEMBRA_DATABASE_READ_ONLY:
      return exc_named("ReadOnly");
    case TEMBRA_TX_CLOSED:
      return exc_named("TxClosed");
    case TEMBRA_FREE_PAGES_NOT_LOADED:
      return exc_named("FreePagesNotLoaded");
    case TEMBRA_BUCKET_NOT_FOUND:
      return exc_named("BucketNotFound");
    case TEMBRA_BUCKET_EXISTS:
      return exc_named("BucketExists");
    case TEMBRA_BUCKET_NAME_REQUIRED:
    case TEMBRA_KEY_REQUIRED:
      return exc_named("KeyRequired");
    case TEMBRA_KEY_TOO_LARGE:
      return exc_named("KeyTooLarge");
    case TEMBRA_VALUE_TOO_LARGE:
      return exc_named("ValueTooLarge");
    case TEMBRA_MAX_SIZE_REACHED:
      return exc_named("MaxSizeReached");
    case TEMBRA_INCOMPATIBLE_VALUE:
      return exc_named("Incompatible");
    case TEMBRA_REOPEN_REQUIRED:
      return exc_named("ReopenRequired");
    case TEMBRA_REMAP_WAITS_FOR_OWN_READER:
      return exc_named("RemapWaitsForOwnReader");
    case TEMBRA_DAMAGE:
      return exc_named("Corrupt");
    default:
      return Error;
  }
}

/* Raises the exception of `code` with the message of the thread's last failed
 * call; returns NULL. */
static PyObject* raise_code(int code) {
  const char* msg;
  PyObject* text;
  /* Building a message string would need memory too, so this case goes straight to Python's own
     MemoryError. */
  if (code == TEMBRA_NO_MEMORY) return PyErr_NoMemory();
  msg = tembra_last_error();
  /* With "replace", bytes that are not valid UTF-8, such as parts of a file name in the message,
     become replacement characters and do not hide the real error behind a decoding error. */
  text = PyUnicode_DecodeUTF8(msg, (Py_ssize_t)strlen(msg), "replace");
  if (text == NULL) return NULL;
  PyErr_SetObject(exc_for(code), text);
  /* PyErr_SetObject took its own reference to the text. */
  Py_DECREF(text);
  return NULL;
}

/* ---- Bytes-like arguments ---------------------------------------------------- */

typedef struct {
  const char* p;
  Py_ssize_t n;
  /* Filled only when has_view is 1. */
  Py_buffer view;
  int has_view;
} bytes_arg;

/* bytes, bytearray, memoryview or another contiguous buffer; str is refused. */
static int bytes_get(PyObject* o, bytes_arg* a, const char* what) {
  a->has_view = 0;
  /* Exact bytes objects are immutable, so their storage is used directly without a buffer request.
     Subclasses of bytes take the buffer path below. */
  if (PyBytes_CheckExact(o)) {
    a->p = PyBytes_AS_STRING(o);
    a->n = PyBytes_GET_SIZE(o);
    return 0;
  }
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes, not str", what);
    return -1;
  }
  /* While the view is held a bytearray refuses to be resized, which keeps `p` in place.
     PyBUF_SIMPLE asks for one contiguous block, so a memoryview with a stride is refused. */
  if (PyObject_GetBuffer(o, &a->view, PyBUF_SIMPLE) < 0) {
    /* The buffer protocol's own error is replaced by one that names the argument and its type. */
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not %.100s", what,
                 Py_TYPE(o)->tp_name);
    return -1;
  }
  a->has_view = 1;
  a->p = (const char*)a->view.buf;
  a->n = a->view.len;
  return 0;
}

/* Does nothing for exact bytes. It makes no engine call, so it may stand between a failed call and
   the raise_code that reads its message. */
static void bytes_release(bytes_arg* a) {
  if (a->has_view) PyBuffer_Release(&a->view);
}

/* A (key, value) tuple that takes both references. */
static PyObject* pair_steal(PyObject* key, PyObject* value) {
  PyObject* t = PyTuple_New(2);
  if (t == NULL) {
    Py_DECREF(key);
    Py_DECREF(value);
    return NULL;
  }
  PyTuple_SET_ITEM(t, 0, key);
  PyTuple_SET_ITEM(t, 1, value);
  return t;
}

/* The engine hands out a NULL value for a nested bucket, which becomes None. An empty value has a
   pointer and length 0, and becomes b"". NULL is returned only when the copy fails. */
static PyObject* bytes_or_none(const void* p, size_t n) {
  if (p == NULL) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize((const char*)p, (Py_ssize_t)n);
}

/* ---- Objects ---------------------------------------------------------------- */

typedef struct TxObject TxObject;

/* `users` and `closing` work together: close() clears `db` at once, and if calls are still running
   it parks the handle in `closing` for db_leave. These fields are read and changed only with the
   GIL held, which is all the locking they have. */
typedef struct {
  PyObject_HEAD tembra_db* db; /* NULL once closed */
  int users;                   /* calls running without the GIL */
  tembra_db* closing;          /* closed by the last of them */
  /* The links are plain pointers that own nothing. Each transaction takes itself off the list
     through tx_forget before its memory is freed. Managed transactions are not on it. */
  TxObject* txs;               /* open transactions begun here, linked */
  PyObject* path;
} DBObject;

/* The Python side of one transaction. It outlives the engine's handle: once `tx` is NULL the
   object stays usable for `closed`, `writable` and `db`, and other calls raise TxClosed. */
struct TxObject {
  PyObject_HEAD DBObject* db;
  tembra_tx* tx; /* NULL once ended */
  int managed;   /* the transaction of update/view/batch */
  /* Copied from the handle at the start, so that it can still be read after the handle is gone. */
  int writable;
  int busy;             /* in a call without the GIL */
  /* Used by close() to tell which open transactions it may roll back itself. It does not bind the
     transaction to that thread. */
  unsigned long thread; /* the thread that began it */
  TxObject* prev;
  TxObject* next;
};

/* Owns a reference to its Tx but not the handle `b`, which may be used only while `tx->tx` is not
   NULL. Every method that touches `b` therefore starts with tx_usable, directly or through a
   helper. */
typedef struct {
  PyObject_HEAD TxObject* tx;
  tembra_bucket* b;
} BucketObject;

/* Unlike a bucket handle, `c` is closed by the object's own dealloc, provided the transaction is
   still open then. */
typedef struct {
  PyObject_HEAD TxObject* tx;
  tembra_cursor* c;
} CursorObject;

/* The state of one items() or keys() pass. `started` separates the first step, which positions the
   cursor, from later ones, which advance it; `done` is sticky, so an exhausted iterator makes no
   more engine calls. */
typedef struct {
  PyObject_HEAD TxObject* tx;
  tembra_cursor* c;
  PyObject* start; /* bytes or NULL */
  PyObject* stop;  /* bytes or NULL */
  int started;
  int done;
  int keys_only;
} IterObject;

/* Only the headers are set here, so that the constructors further down can refer to the types.
   init_type fills in the slots before the first object can be made. */
static PyTypeObject DBType = {PyVarObject_HEAD_INIT(NULL, 0)};
static PyTypeObject TxType = {PyVarObject_HEAD_INIT(NULL, 0)};
static PyTypeObject BucketType = {PyVarObject_HEAD_INIT(NULL, 0)};
static PyTypeObject CursorType = {PyVarObject_HEAD_INIT(NULL, 0)};
static PyTypeObject IterType = {PyVarObject_HEAD_INIT(NULL, 0)};

/* Returns 1 when the handle may be used now, else 0 with an exception set. The answer holds only
   as long as the GIL is kept: a method that is about to release it must set `busy` first, so that
   other threads are turned away here. */
static int tx_usable(TxObject* t) {
  if (t->tx == NULL) {
    PyErr_SetString(exc_named("TxClosed"), "tx closed");
    return 0;
  }
  if (t->busy) {
    PyErr_SetString(Error, "the transaction is in use by another thread");
    return 0;
  }
  return 1;
}

/* The counterpart of tx_usable for calls on the database. A close that is still waiting for
   running calls already counts as closed here, because close() clears `db` first. */
static int db_usable(DBObject* d) {
  if (d->db == NULL) {
    PyErr_SetString(exc_named("DatabaseNotOpen"), "database not open");
    return 0;
  }
  return 1;
}

/* The end of a transaction's Python object: unlinked, handle forgotten. */
static void tx_forget(TxObject* t) {
  t->tx = NULL;
  if (t->db != NULL && !t->managed) {
    if (t->prev != NULL)
      t->prev->next = t->next;
    else if (t->db->txs == t)
      t->db->txs = t->next;
    if (t->next != NULL) t->next->prev = t->prev;
  }
  t->prev = t->next = NULL;
}

/* Wraps the handle `h` and returns a new reference. On NULL the handle is untouched and still
   belongs to the caller, who must roll it back if it is not managed. PyObject_New leaves the
   fields unset, so each one is assigned here. */
static TxObject* tx_new(DBObject* db, tembra_tx* h, int managed) {
  TxObject* t = PyObject_New(TxObject, &TxType);
  if (t == NULL) return NULL;
  Py_INCREF(db);
  t->db = db;
  t->tx = h;
  t->managed = managed;
  t->writable = tembra_tx_writable(h);
  t->busy = 0;
  t->thread = PyThread_get_thread_ident();
  t->prev = NULL;
  t->next = NULL;
  /* New transactions go to the front of the list. A managed one stays off it because its handle is
     ended by the engine's update, view or batch, and close() must not roll it back. */
  if (!managed) {
    t->next = db->txs;
    if (db->txs != NULL) db->txs->prev = t;
    db->txs = t;
  }
  return t;
}

/* Wraps a bucket handle of `tx`. The new reference to the Tx keeps an otherwise unreferenced
   transaction open: in db.begin(True).root() the Bucket is what holds it. */
static PyObject* bucket_new(TxObject* tx, tembra_bucket* b) {
  BucketObject* o = PyObject_New(BucketObject, &BucketType);
  if (o == NULL) return NULL;
  Py_INCREF(tx);
  o->tx = tx;
  o->b = b;
  return (PyObject*)o;
}

/* A call in transaction `t` failed with `err`: damage has ended the
 * transaction, whose handle is then released. Raises; returns NULL. */
static PyObject* tx_fail(TxObject* t, int err) {
  /* The message is fetched before the rollback, which is another engine call. */
  PyObject* r = raise_code(err);
  /* Other errors leave the transaction open, so the caller can go on or roll back. A managed
     transaction is left alone even after damage: the engine that started it also ends it, once
     managed_fn returns. */
  if (err == TEMBRA_DAMAGE && t->tx != NULL && !t->managed) {
    tembra_tx_rollback(t->tx);
    tx_forget(t);
  }
  return r;
}

/* ---- DB ----------------------------------------------------------------------- */

static void db_leave(DBObject* d) {
  d->users--;
  if (d->users == 0 && d->closing != NULL) {
    tembra_db* h = d->closing;
    /* Cleared before the GIL is released, so that no other thread can find the handle here and
       close it a second time. */
    d->closing = NULL;
    Py_BEGIN_ALLOW_THREADS tembra_close(h);
    Py_END_ALLOW_THREADS
  }
}

/* Also serves __exit__ and the dealloc. Returns None, or NULL with an exception when the engine's
   close fails; the database counts as closed in both cases. */
static PyObject* db_close(DBObject* self, PyObject* unused) {
  tembra_db* h = self->db;
  int err;
  (void)unused;
  if (h == NULL) Py_RETURN_NONE;
  /* Has to come before the GIL is released: from here on db_usable turns new calls away, and a
     second close() returns at once. */
  self->db = NULL;
  /* Transactions this thread left open would make the close wait for ever:
   * they are rolled back. Those of other threads end there; the close waits
   * for them. */
  {
    TxObject* t = self->txs;
    unsigned long me = PyThread_get_thread_ident();
    while (t != NULL) {
      /* Read ahead, because tx_forget clears the links of `t`. */
      TxObject* next = t->next;
      if (t->thread == me && !t->busy) {
        tembra_tx_rollback(t->tx);
        tx_forget(t);
      }
      t = next;
    }
  }
  /* For example, fn inside update() calls db.close(): `users` is 1, so the handle is parked and
     None returned. When the update finishes, db_leave brings `users` to 0 and closes it. Closing
     right here would pull the handle from under the running call. */
  if (self->users > 0) {
    self->closing = h;
    Py_RETURN_NONE;
  }
  Py_BEGIN_ALLOW_THREADS err = tembra_close(h);
  Py_END_ALLOW_THREADS if (err != TEMBRA_OK) return raise_code(err);
  Py_RETURN_NONE;
}

/* Each Tx and each running call holds a reference to the DB, so at this point the list is empty
   and `users` is 0, and db_close really closes. An exception cannot leave a dealloc, so a failure
   is dropped. */
static void db_dealloc(DBObject* self) {
  PyObject* r = db_close(self, NULL);
  if (r == NULL) PyErr_Clear();
  Py_XDECREF(r);
  /* May be NULL when mod_open gave up before the path was decoded. */
  Py_XDECREF(self->path);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Waits without the GIL, since a read-write transaction may have to wait for another one. The
   returned Tx is unmanaged: it ends by commit, rollback, the end of its `with` block, close() on
   its own thread, or its dealloc. */
static PyObject* db_begin(DBObject* self, PyObject* args, PyObject* kwargs) {
  static char* kwlist[] = {"write", NULL};
  int write = 0, err;
  tembra_tx* h = NULL;
  tembra_db* db;
  TxObject* t;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:begin", kwlist, &write)) return NULL;
  if (!db_usable(self)) return NULL;
  /* A local copy, because another thread's close() may set self->db to NULL while the GIL is
     released. */
  db = self->db;
  self->users++;
  Py_BEGIN_ALLOW_THREADS err = tembra_begin(db, write, &h);
  Py_END_ALLOW_THREADS db_leave(self);
  if (err != TEMBRA_OK) return raise_code(err);
  if (self->db == NULL) { /* closed meanwhile */
    tembra_tx_rollback(h);
    PyErr_SetString(exc_named("DatabaseNotOpen"), "database not open");
    return NULL;
  }
  t = tx_new(self, h, 0);
  /* Without an object nobody would end the handle, and an open transaction holds up the close. */
  if (t == NULL) tembra_tx_rollback(h);
  return (PyObject*)t;
}

/* What update/view/batch hand to the C callback. */
typedef struct {
  DBObject* db;
  PyObject* fn;
  PyObject* result;
  PyObject *exc_type, *exc_value, *exc_tb;
} managed_call;

/* The engine calls this without the GIL, on whichever thread runs the transaction, so it takes the
   GIL itself. A nonzero return makes the engine roll back; the exception travels in `call`, not in
   the thread's error state, because the GIL is given up again before db_managed looks. */
static int managed_fn(tembra_tx* h, void* user) {
  managed_call* call = (managed_call*)user;
  PyGILState_STATE g = PyGILState_Ensure();
  TxObject* t;
  PyObject* r = NULL;
  int rc = 0;
  /* A re-run of a batch starts afresh. */
  Py_CLEAR(call->result);
  /* Each run overwrites these fields, so references from an earlier run have to be dropped first,
     or they would leak and an old exception could mask a later success. */
  Py_CLEAR(call->exc_type);
  Py_CLEAR(call->exc_value);
  Py_CLEAR(call->exc_tb);
  t = tx_new(call->db, h, 1);
  if (t != NULL) {
    r = PyObject_CallOneArg(call->fn, (PyObject*)t);
    /* The engine ends the handle after this function returns. If fn stored the Tx, or a Bucket or
       Cursor of it, their later calls find NULL and raise TxClosed. */
    tx_forget(t);
    Py_DECREF(t);
  }
  /* Covers both an exception from fn and a failed tx_new; in either case Python's error is set and
     gets saved. */
  if (r == NULL) {
    PyErr_Fetch(&call->exc_type, &call->exc_value, &call->exc_tb);
    rc = -1;
  } else {
    call->result = r;
  }
  PyGILState_Release(g);
  return rc;
}

/* The common body of update, view and batch; `run` is the engine function that starts the
   transaction, calls managed_fn and ends it. The outcome comes back by two routes: through `call`
   for what fn did, and through `rc` for what the engine did. */
static PyObject* db_managed(DBObject* self, PyObject* fn,
                            int (*run)(tembra_db*, tembra_tx_fn, void*)) {
  managed_call call = {self, fn, NULL, NULL, NULL, NULL};
  tembra_db* db;
  int rc;
  if (!PyCallable_Check(fn)) {
    PyErr_SetString(PyExc_TypeError, "fn must be callable");
    return NULL;
  }
  if (!db_usable(self)) return NULL;
  db = self->db;
  self->users++;
  Py_BEGIN_ALLOW_THREADS rc = run(db, managed_fn, &call);
  Py_END_ALLOW_THREADS db_leave(self);
  /* Tested before `rc`, which is also nonzero in this case: the -1 from managed_fn is no engine
     code and has no message to raise. PyErr_Restore takes over the three references. */
  if (call.exc_type != NULL) {
    Py_XDECREF(call.result);
    PyErr_Restore(call.exc_type, call.exc_value, call.exc_tb);
    return NULL;
  }
  /* fn may have returned normally and the commit failed afterwards, so there can be a result to
     drop. */
  if (rc != 0) {
    Py_XDECREF(call.result);
    return raise_code(rc);
  }
  if (call.result == NULL) Py_RETURN_NONE;
  /* Hands the reference stored by managed_fn on to the caller. */
  return call.result;
}

static PyObject* db_update(DBObject* self, PyObject* fn) {
  return db_managed(self, fn, tembra_update);
}
static PyObject* db_view(DBObject* self, PyObject* fn) { return db_managed(self, fn, tembra_view); }
static PyObject* db_batch(DBObject* self, PyObject* fn) {
  return db_managed(self, fn, tembra_batch);
}

static PyObject* db_sync(DBObject* self, PyObject* unused) {
  int err;
  tembra_db* db;
  (void)unused;
  if (!db_usable(self)) return NULL;
  db = self->db;
  /* Counted like the other calls that run without the GIL: a close() from another thread then
     leaves the handle to db_leave. */
  self->users++;
  Py_BEGIN_ALLOW_THREADS err = tembra_db_sync(db);
  Py_END_ALLOW_THREADS db_leave(self);
  if (err != TEMBRA_OK) return raise_code(err);
  Py_RETURN_NONE;
}

/* Each counter is widened to long long to match the "L" codes, because variadic arguments are not
   converted to the type the format expects. A new pair needs both an "sL" in the format and its
   two arguments. */
static PyObject* tx_stats_dict(const tembra_tx_stats* s) {
  return Py_BuildValue("{sLsLsLsLsLsLsLsLsLsLsLsL}", "page_count", (long long)s->page_count,
                       "page_alloc", (long long)s->page_alloc, "cursor_count",
                       (long long)s->cursor_count, "node_count", (long long)s->node_count,
                       "node_deref", (long long)s->node_deref, "rebalance", (long long)s->rebalance,
                       "rebalance_time", (long long)s->rebalance_time, "split", (long long)s->split,
                       "spill", (long long)s->spill, "spill_time", (long long)s->spill_time,
                       "write", (long long)s->write, "write_time", (long long)s->write_time);
}

/* Runs with the GIL held throughout, so it needs no place in `users`: no close() can come in
   between. */
static PyObject* db_stats(DBObject* self, PyObject* unused) {
  tembra_stats s;
  int err;
  PyObject *tx, *r;
  (void)unused;
  if (!db_usable(self)) return NULL;
  err = tembra_db_stats(self->db, &s);
  if (err != TEMBRA_OK) return raise_code(err);
  tx = tx_stats_dict(&s.tx_stats);
  if (tx == NULL) return NULL;
  /* The "N" code gives away the reference to `tx`, so it is not released here; with "O" it would
     leak. */
  r = Py_BuildValue("{sNsLsLsLsLsLsL}", "tx_stats", tx, "free_page_n", (long long)s.free_page_n,
                    "pending_page_n", (long long)s.pending_page_n, "free_alloc",
                    (long long)s.free_alloc, "freelist_inuse", (long long)s.freelist_inuse, "tx_n",
                    (long long)s.tx_n, "open_tx_n", (long long)s.open_tx_n);
  return r;
}

static PyObject* db_enter(PyObject* self, PyObject* unused) {
  (void)unused;
  if (!db_usable((DBObject*)self)) return NULL;
  Py_INCREF(self);
  return self;
}

/* Closes whether or not the block raised. Returning False lets an exception of the block
   propagate, and a failing close raises its own. */
static PyObject* db_exit(DBObject* self, PyObject* args) {
  PyObject* r;
  (void)args;
  r = db_close(self, NULL);
  if (r == NULL) return NULL;
  Py_DECREF(r);
  Py_RETURN_FALSE;
}

/* Works on a closed database too, as the path is kept in the object; read_only and page_size need
   the handle and raise DatabaseNotOpen. */
static PyObject* db_get_path(DBObject* self, void* closure) {
  (void)closure;
  Py_INCREF(self->path);
  return self->path;
}

static PyObject* db_get_read_only(DBObject* self, void* closure) {
  (void)closure;
  if (!db_usable(self)) return NULL;
  return PyBool_FromLong(tembra_db_read_only(self->db));
}

static PyObject* db_get_page_size(DBObject* self, void* closure) {
  (void)closure;
  if (!db_usable(self)) return NULL;
  return PyLong_FromLong(tembra_db_page_size(self->db));
}

static PyObject* db_get_closed(DBObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(self->db == NULL);
}

/* The flags must match each function's real signature, since the casts hide a mismatch from the
   compiler. Functions that take keywords are cast through void (*)(void), which avoids a warning
   about incompatible function types. */
static PyMethodDef db_methods[] = {
    {"begin", (PyCFunction)(void (*)(void))db_begin, METH_VARARGS | METH_KEYWORDS,
     "begin(write=False) -> Tx: a transaction, read-write when write is true."},
    {"update", (PyCFunction)db_update, METH_O,
     "update(fn): fn(tx) in a read-write transaction, committed when fn returns; returns its "
     "value. An exception from fn rolls back and propagates."},
    {"view", (PyCFunction)db_view, METH_O, "view(fn): fn(tx) in a read-only transaction."},
    {"batch", (PyCFunction)db_batch, METH_O,
     "batch(fn): as update, but the transaction is shared with the calls of other threads and "
     "committed together; fn may run more than once."},
    {"close", (PyCFunction)db_close, METH_NOARGS,
     "close(): rolls back the transactions left open and closes the file; again: nothing."},
    {"sync", (PyCFunction)db_sync, METH_NOARGS, "sync(): flushes commits made with no_sync."},
    {"stats", (PyCFunction)db_stats, METH_NOARGS, "stats() -> dict of database-wide statistics."},
    {"__enter__", (PyCFunction)db_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)db_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* A NULL setter makes the attribute read-only. */
static PyGetSetDef db_getset[] = {
    {"path", (getter)db_get_path, NULL, "The file's path.", NULL},
    {"read_only", (getter)db_get_read_only, NULL, "Opened read-only.", NULL},
    {"page_size", (getter)db_get_page_size, NULL, "The file's page size in bytes.", NULL},
    {"closed", (getter)db_get_closed, NULL, "True once closed.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* ---- Tx ----------------------------------------------------------------------- */

static void tx_dealloc(TxObject* self) {
  if (self->tx != NULL && !self->managed) tembra_tx_rollback(self->tx);
  tx_forget(self);
  /* Comes after tx_forget, which still needs the DB to unlink the object; it may also be the last
     reference and close the database. */
  Py_XDECREF(self->db);
  PyObject_Free(self);
}

/* The object counts as ended whatever the engine answers: after a failed commit, `tx` is NULL and
   a further commit() or rollback() raises TxClosed. Changes that failed to commit have to be made
   again in a new transaction. */
static PyObject* tx_commit(TxObject* self, PyObject* unused) {
  tembra_tx* h;
  int err;
  (void)unused;
  if (!tx_usable(self)) return NULL;
  /* The engine's update, view or batch ends this transaction itself once fn returns, so ending it
     here would make it end twice. */
  if (self->managed) {
    PyErr_SetString(Error, "managed tx commit not allowed");
    return NULL;
  }
  h = self->tx;
  /* With the GIL released, this flag is what keeps other threads out of the transaction, and what
     stops cursor deallocs and close() from touching the handle. */
  self->busy = 1;
  Py_BEGIN_ALLOW_THREADS err = tembra_tx_commit(h);
  Py_END_ALLOW_THREADS self->busy = 0;
  /* Makes no engine call, so the message of a failed commit is still there for raise_code. */
  tx_forget(self);
  if (err != TEMBRA_OK) return raise_code(err);
  Py_RETURN_NONE;
}

static PyObject* tx_rollback(TxObject* self, PyObject* unused) {
  (void)unused;
  if (!tx_usable(self)) return NULL;
  if (self->managed) {
    PyErr_SetString(Error, "managed tx rollback not allowed");
    return NULL;
  }
  tembra_tx_rollback(self->tx);
  tx_forget(self);
  Py_RETURN_NONE;
}

static PyObject* tx_enter(TxObject* self, PyObject* unused) {
  (void)unused;
  if (!tx_usable(self)) return NULL;
  Py_INCREF(self);
  return (PyObject*)self;
}

/* Commits a read-write transaction whose block ended normally, rolls back
 * otherwise; an exception of the block propagates. */
static PyObject* tx_exit(TxObject* self, PyObject* args) {
  PyObject* exc_type = Py_None;
  PyObject *exc_value = NULL, *exc_tb = NULL;
  PyObject* r;
  if (!PyArg_ParseTuple(args, "|OOO", &exc_type, &exc_value, &exc_tb)) return NULL;
  /* The block may have committed or rolled back on its own, which leaves nothing to do. A managed
     transaction used in a `with` block is likewise left to update, view or batch. */
  if (self->tx == NULL || self->managed) Py_RETURN_FALSE;
  /* A read-only transaction has nothing to commit and is rolled back even after a normal end. A
     commit that fails here raises out of the `with` statement. */
  if (exc_type == Py_None && self->writable) {
    r = tx_commit(self, NULL);
  } else {
    r = tx_rollback(self, NULL);
  }
  if (r == NULL) return NULL;
  Py_DECREF(r);
  Py_RETURN_FALSE;
}

/* The shared start of the three bucket helpers below. On -1 an exception is set and nothing needs
   releasing; on 0 the caller owes one bytes_release. */
static int name_call(TxObject* t, PyObject* name, bytes_arg* a) {
  if (!tx_usable(t)) return -1;
  return bytes_get(name, a, "name");
}

/* Serves both Tx.bucket and Bucket.bucket; `parent` must belong to `t`. An absent name is an
   ordinary answer and gives None, while a plain pair under that name comes back as an engine error
   and is raised. */
static PyObject* bucket_child(TxObject* t, tembra_bucket* parent, PyObject* name) {
  bytes_arg a;
  tembra_bucket* b = NULL;
  int err;
  if (name_call(t, name, &a) < 0) return NULL;
  err = tembra_bucket_bucket(parent, a.p, (size_t)a.n, &b);
  bytes_release(&a);
  if (err == TEMBRA_NOT_FOUND) Py_RETURN_NONE;
  if (err != TEMBRA_OK) return tx_fail(t, err);
  return bucket_new(t, b);
}

static PyObject* bucket_create_child(TxObject* t, tembra_bucket* parent, PyObject* args,
                                     PyObject* kwargs) {
  static char* kwlist[] = {"name", "exist_ok", NULL};
  PyObject* name;
  int exist_ok = 0, err;
  bytes_arg a;
  tembra_bucket* b = NULL;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:create_bucket", kwlist, &name, &exist_ok)) {
    return NULL;
  }
  /* The transaction is checked after the arguments are parsed, because evaluating exist_ok can run
     Python code that ends it. `parent` has only been passed along up to here and is not used if
     the check fails. */
  if (name_call(t, name, &a) < 0) return NULL;
  /* With exist_ok an existing bucket is returned; without it the engine reports an error, which
     becomes BucketExists. */
  err = exist_ok ? tembra_bucket_create_bucket_if_absent(parent, a.p, (size_t)a.n, &b)
                 : tembra_bucket_create_bucket(parent, a.p, (size_t)a.n, &b);
  bytes_release(&a);
  if (err != TEMBRA_OK) return tx_fail(t, err);
  return bucket_new(t, b);
}

static PyObject* bucket_delete_child(TxObject* t, tembra_bucket* parent, PyObject* name) {
  bytes_arg a;
  int err;
  if (name_call(t, name, &a) < 0) return NULL;
  err = tembra_bucket_delete_bucket(parent, a.p, (size_t)a.n);
  bytes_release(&a);
  if (err != TEMBRA_OK) return tx_fail(t, err);
  Py_RETURN_NONE;
}

static PyObject* tx_bucket(TxObject* self, PyObject* name) {
  /* Needed although bucket_child checks again: the root handle is fetched from self->tx before
     that call. */
  if (!tx_usable(self)) return NULL;
  return bucket_child(self, tembra_tx_root(self->tx), name);
}

static PyObject* tx_create_bucket(TxObject* self, PyObject* args, PyObject* kwargs) {
  if (!tx_usable(self)) return NULL;
  return bucket_create_child(self, tembra_tx_root(self->tx), args, kwargs);
}

static PyObject* tx_delete_bucket(TxObject* self, PyObject* name) {
  if (!tx_usable(self)) return NULL;
  return bucket_delete_child(self, tembra_tx_root(self->tx), name);
}

/* Walks the root with a temporary cursor, under the GIL all the way, so no other thread can end
   the transaction during the walk. */
static PyObject* tx_buckets(TxObject* self, PyObject* unused) {
  tembra_cursor* c = NULL;
  const void *k, *v;
  size_t kl, vl;
  int err;
  PyObject* list;
  (void)unused;
  if (!tx_usable(self)) return NULL;
  err = tembra_cursor_open(tembra_tx_root(self->tx), &c);
  if (err != TEMBRA_OK) return raise_code(err);
  list = PyList_New(0);
  if (list == NULL) goto fail;
  for (err = tembra_cursor_first(c, &k, &kl, &v, &vl); err == TEMBRA_OK;
       err = tembra_cursor_next(c, &k, &kl, &v, &vl)) {
    PyObject* name;
    /* A NULL value marks a nested bucket; anything else is a plain pair and is not listed. */
    if (v != NULL) continue;
    name = PyBytes_FromStringAndSize((const char*)k, (Py_ssize_t)kl);
    if (name == NULL || PyList_Append(list, name) < 0) {
      Py_XDECREF(name);
      goto fail;
    }
    /* The list holds its own reference to the name. */
    Py_DECREF(name);
  }
  /* Running off the end is reported as TEMBRA_NOT_FOUND, the normal way out of the loop. */
  if (err != TEMBRA_NOT_FOUND) goto fail;
  tembra_cursor_close(c);
  return list;
fail:
  Py_XDECREF(list);
  /* `err` tells the two kinds of failure apart: when a Python call failed, the last engine call
     had succeeded and the exception is already set. Only an engine error still has to be raised. */
  if (err == TEMBRA_OK || err == TEMBRA_NOT_FOUND) { /* a Python error */
    tembra_cursor_close(c);
    return NULL;
  }
  /* The cursor goes first, because tx_fail may roll the transaction back. */
  tembra_cursor_close(c);
  return tx_fail(self, err);
}

/* Called by the engine during tx_check, which has released the GIL, so it is taken again for each
   finding. Returns 1 with the Python exception left set when the finding could not be stored, else
   0. */
static int check_fn(const char* finding, size_t len, void* user) {
  PyObject* list = (PyObject*)user;
  PyGILState_STATE g = PyGILState_Ensure();
  PyObject* text = PyUnicode_DecodeUTF8(finding, (Py_ssize_t)len, "replace");
  int rc = text == NULL || PyList_Append(list, text) < 0;
  Py_XDECREF(text);
  PyGILState_Release(g);
  return rc;
}

/* Findings are data, not errors: a damaged file normally gives a list with text in it. An
   exception means that the check itself could not be carried out. */
static PyObject* tx_check(TxObject* self, PyObject* unused) {
  PyObject* list;
  tembra_tx* h;
  int err;
  (void)unused;
  if (!tx_usable(self)) return NULL;
  list = PyList_New(0);
  if (list == NULL) return NULL;
  h = self->tx;
  self->busy = 1;
  Py_BEGIN_ALLOW_THREADS err = tembra_tx_check(h, check_fn, list, NULL);
  Py_END_ALLOW_THREADS self->busy = 0;
  /* Asked before `err`, so that an exception left by check_fn reaches the caller as it is and is
     not replaced by one made from an engine code. */
  if (PyErr_Occurred()) {
    Py_DECREF(list);
    return NULL;
  }
  if (err != TEMBRA_OK) {
    Py_DECREF(list);
    return tx_fail(self, err);
  }
  return list;
}

static PyObject* tx_copy(TxObject* self, PyObject* path) {
  /* PyUnicode_FSConverter accepts str, bytes and path objects and stores a new bytes object here.
     It has to live until the copy is done, since the engine reads its characters without the GIL. */
  PyObject* bytes = NULL;
  tembra_tx* h;
  int err;
  if (!tx_usable(self)) return NULL;
  if (!PyUnicode_FSConverter(path, &bytes)) return NULL;
  h = self->tx;
  self->busy = 1;
  /* Mode 0600: the copy can be read and written by its owner only. */
  Py_BEGIN_ALLOW_THREADS err = tembra_tx_copy_path(h, PyBytes_AS_STRING(bytes), 0600);
  Py_END_ALLOW_THREADS self->busy = 0;
  Py_DECREF(bytes);
  if (err != TEMBRA_OK) return tx_fail(self, err);
  Py_RETURN_NONE;
}

static PyObject* tx_get_id(TxObject* self, void* closure) {
  (void)closure;
  if (!tx_usable(self)) return NULL;
  return PyLong_FromLongLong((long long)tembra_tx_id(self->tx));
}

static PyObject* tx_get_size(TxObject* self, void* closure) {
  (void)closure;
  if (!tx_usable(self)) return NULL;
  return PyLong_FromLongLong((long long)tembra_tx_size(self->tx));
}

static PyObject* tx_get_writable(TxObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(self->writable);
}

static PyObject* tx_get_closed(TxObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(self->tx == NULL);
}

static PyObject* tx_get_db(TxObject* self, void* closure) {
  (void)closure;
  Py_INCREF(self->db);
  return (PyObject*)self->db;
}

static PyObject* tx_root(TxObject* self, PyObject* unused) {
  (void)unused;
  if (!tx_usable(self)) return NULL;
  return bucket_new(self, tembra_tx_root(self->tx));
}

static PyMethodDef tx_methods[] = {
    {"bucket", (PyCFunction)tx_bucket, METH_O, "bucket(name) -> Bucket or None."},
    {"create_bucket", (PyCFunction)(void (*)(void))tx_create_bucket, METH_VARARGS | METH_KEYWORDS,
     "create_bucket(name, exist_ok=False) -> Bucket: a new top-level bucket."},
    {"delete_bucket", (PyCFunction)tx_delete_bucket, METH_O,
     "delete_bucket(name): removes the top-level bucket with everything in it."},
    {"buckets", (PyCFunction)tx_buckets, METH_NOARGS, "buckets() -> list of top-level names."},
    {"root", (PyCFunction)tx_root, METH_NOARGS, "root() -> the root Bucket."},
    {"check", (PyCFunction)tx_check, METH_NOARGS,
     "check() -> list of the consistency check's findings (empty: sound)."},
    {"copy", (PyCFunction)tx_copy, METH_O,
     "copy(path): writes a consistent copy of the database to path."},
    {"commit", (PyCFunction)tx_commit, METH_NOARGS, "commit(): makes the changes durable."},
    {"rollback", (PyCFunction)tx_rollback, METH_NOARGS, "rollback(): drops the changes."},
    {"__enter__", (PyCFunction)tx_enter, METH_NOARGS, NULL},
    {"__exit__", (PyCFunction)tx_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef tx_getset[] = {
    {"id", (getter)tx_get_id, NULL, "The transaction id.", NULL},
    {"size", (getter)tx_get_size, NULL, "The database size this transaction sees, bytes.", NULL},
    {"writable", (getter)tx_get_writable, NULL, "Read-write.", NULL},
    {"closed", (getter)tx_get_closed, NULL, "True once ended.", NULL},
    {"db", (getter)tx_get_db, NULL, "The database.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* ---- Bucket ------------------------------------------------------------------- */

static void bucket_dealloc(BucketObject* self) {
  Py_XDECREF(self->tx);
  PyObject_Free(self);
}

/* A call on a bucket failed: damage ended the transaction. */
static PyObject* bucket_fail(BucketObject* self, int err) { return tx_fail(self->tx, err); }

/* An absent key gives None and an empty value b"", so callers must test with `is None` and not by
   truth. */
static PyObject* bucket_get(BucketObject* self, PyObject* key) {
  bytes_arg a;
  const void* v;
  size_t vl;
  int err;
  if (!tx_usable(self->tx)) return NULL;
  if (bytes_get(key, &a, "key") < 0) return NULL;
  err = tembra_bucket_get(self->b, a.p, (size_t)a.n, &v, &vl);
  bytes_release(&a);
  /* `v` points into memory of the engine that is good only within the transaction, so it is copied
     before anything else can run. */
  if (err == TEMBRA_OK) return PyBytes_FromStringAndSize((const char*)v, (Py_ssize_t)vl);
  if (err == TEMBRA_NOT_FOUND) Py_RETURN_NONE;
  return bucket_fail(self, err);
}

/* Uses the fast calling convention: the arguments arrive as a plain array, without a tuple, and
   their number has to be checked by hand. */
static PyObject* bucket_put(BucketObject* self, PyObject* const* args, Py_ssize_t nargs) {
  bytes_arg k, v;
  int err;
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "put() takes 2 arguments (%zd given)", nargs);
    return NULL;
  }
  if (!tx_usable(self->tx)) return NULL;
  if (bytes_get(args[0], &k, "key") < 0) return NULL;
  if (bytes_get(args[1], &v, "value") < 0) {
    /* The key may hold a buffer view by now; without this its bytearray would stay locked against
       resizing. */
    bytes_release(&k);
    return NULL;
  }
  err = tembra_bucket_put(self->b, k.p, (size_t)k.n, v.p, (size_t)v.n);
  bytes_release(&k);
  bytes_release(&v);
  if (err != TEMBRA_OK) return bucket_fail(self, err);
  Py_RETURN_NONE;
}

static PyObject* bucket_delete(BucketObject* self, PyObject* key) {
  bytes_arg a;
  int err;
  if (!tx_usable(self->tx)) return NULL;
  if (bytes_get(key, &a, "key") < 0) return NULL;
  err = tembra_bucket_delete(self->b, a.p, (size_t)a.n);
  bytes_release(&a);
  if (err != TEMBRA_OK) return bucket_fail(self, err);
  Py_RETURN_NONE;
}

static PyObject* bucket_bucket(BucketObject* self, PyObject* name) {
  return bucket_child(self->tx, self->b, name);
}

static PyObject* bucket_create_bucket(BucketObject* self, PyObject* args, PyObject* kwargs) {
  return bucket_create_child(self->tx, self->b, args, kwargs);
}

static PyObject* bucket_delete_bucket(BucketObject* self, PyObject* name) {
  return bucket_delete_child(self->tx, self->b, name);
}

static PyObject* bucket_next_sequence(BucketObject* self, PyObject* unused) {
  uint64_t v = 0;
  int err;
  (void)unused;
  if (!tx_usable(self->tx)) return NULL;
  err = tembra_bucket_next_sequence(self->b, &v);
  if (err != TEMBRA_OK) return bucket_fail(self, err);
  return PyLong_FromUnsignedLongLong((unsigned long long)v);
}

static PyObject* bucket_get_sequence(BucketObject* self, void* closure) {
  (void)closure;
  if (!tx_usable(self->tx)) return NULL;
  return PyLong_FromUnsignedLongLong((unsigned long long)tembra_bucket_sequence(self->b));
}

static int bucket_set_sequence(BucketObject* self, PyObject* value, void* closure) {
  unsigned long long v;
  int err;
  (void)closure;
  /* Python calls the setter with NULL for `del bucket.sequence`. */
  if (value == NULL) {
    PyErr_SetString(PyExc_AttributeError, "sequence cannot be deleted");
    return -1;
  }
  if (!tx_usable(self->tx)) return -1;
  v = PyLong_AsUnsignedLongLong(value);
  /* The largest 64-bit value equals the error marker, so only a set exception tells a failure from
     a legitimate 2**64 - 1. Negative and larger numbers raise OverflowError. */
  if (v == (unsigned long long)-1 && PyErr_Occurred()) return -1;
  err = tembra_bucket_set_sequence(self->b, (uint64_t)v);
  if (err != TEMBRA_OK) {
    /* Called for the exception only; its NULL result does not fit a setter, which reports failure
       by -1. */
    bucket_fail(self, err);
    return -1;
  }
  return 0;
}

static PyObject* bucket_get_fill_percent(BucketObject* self, void* closure) {
  (void)closure;
  if (!tx_usable(self->tx)) return NULL;
  return PyFloat_FromDouble(tembra_bucket_fill_percent(self->b));
}

static int bucket_set_fill_percent(BucketObject* self, PyObject* value, void* closure) {
  double v;
  int err;
  (void)closure;
  if (value == NULL) {
    PyErr_SetString(PyExc_AttributeError, "fill_percent cannot be deleted");
    return -1;
  }
  if (!tx_usable(self->tx)) return -1;
  v = PyFloat_AsDouble(value);
  /* -1.0 is both a possible input and the error marker of the conversion. A real -1.0 passes on to
     the engine; no range is checked here. */
  if (v == -1.0 && PyErr_Occurred()) return -1;
  err = tembra_bucket_set_fill_percent(self->b, v);
  if (err != TEMBRA_OK) {
    bucket_fail(self, err);
    return -1;
  }
  return 0;
}

/* The format and the argument list must stay in step, one "sL" for each name and value. */
static PyObject* bucket_stats(BucketObject* self, PyObject* unused) {
  tembra_bucket_stats s;
  int err;
  (void)unused;
  if (!tx_usable(self->tx)) return NULL;
  err = tembra_bucket_stats_get(self->b, &s);
  if (err != TEMBRA_OK) return bucket_fail(self, err);
  return Py_BuildValue(
      "{sLsLsLsLsLsLsLsLsLsLsLsLsL}", "branch_page_n", (long long)s.branch_page_n,
      "branch_overflow_n", (long long)s.branch_overflow_n, "leaf_page_n", (long long)s.leaf_page_n,
      "leaf_overflow_n", (long long)s.leaf_overflow_n, "key_n", (long long)s.key_n, "depth",
      (long long)s.depth, "branch_alloc", (long long)s.branch_alloc, "branch_inuse",
      (long long)s.branch_inuse, "leaf_alloc", (long long)s.leaf_alloc, "leaf_inuse",
      (long long)s.leaf_inuse, "bucket_n", (long long)s.bucket_n, "inline_bucket_n",
      (long long)s.inline_bucket_n, "inline_bucket_inuse", (long long)s.inline_bucket_inuse);
}

static PyObject* bucket_cursor(BucketObject* self, PyObject* unused) {
  CursorObject* o;
  tembra_cursor* c = NULL;
  int err;
  (void)unused;
  if (!tx_usable(self->tx)) return NULL;
  err = tembra_cursor_open(self->b, &c);
  if (err != TEMBRA_OK) return bucket_fail(self, err);
  o = PyObject_New(CursorObject, &CursorType);
  if (o == NULL) {
    /* No object owns the cursor yet, so it has to be closed by hand. */
    tembra_cursor_close(c);
    return NULL;
  }
  Py_INCREF(self->tx);
  o->tx = self->tx;
  o->c = c;
  return (PyObject*)o;
}

/* items() and keys(): start (inclusive) and stop (exclusive), each optional. */
static PyObject* bucket_iter(BucketObject* self, PyObject* args, PyObject* kwargs, int keys_only) {
  static char* kwlist[] = {"start", "stop", NULL};
  PyObject *start = Py_None, *stop = Py_None;
  PyObject *startb = NULL, *stopb = NULL;
  IterObject* it;
  tembra_cursor* c = NULL;
  int err;
  bytes_arg a;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO", kwlist, &start, &stop)) return NULL;
  if (!tx_usable(self->tx)) return NULL;
  if (start != Py_None) {
    if (bytes_get(start, &a, "start") < 0) return NULL;
    /* The bounds are copied, because the iterator outlives this call and the caller may change or
       free the buffer in the meantime. */
    startb = PyBytes_FromStringAndSize(a.p, a.n);
    bytes_release(&a);
    if (startb == NULL) return NULL;
  }
  if (stop != Py_None) {
    if (bytes_get(stop, &a, "stop") < 0) {
      Py_XDECREF(startb);
      return NULL;
    }
    stopb = PyBytes_FromStringAndSize(a.p, a.n);
    bytes_release(&a);
    if (stopb == NULL) {
      Py_XDECREF(startb);
      return NULL;
    }
  }
  err = tembra_cursor_open(self->b, &c);
  if (err != TEMBRA_OK) {
    Py_XDECREF(startb);
    Py_XDECREF(stopb);
    return bucket_fail(self, err);
  }
  it = PyObject_New(IterObject, &IterType);
  if (it == NULL) {
    tembra_cursor_close(c);
    Py_XDECREF(startb);
    Py_XDECREF(stopb);
    return NULL;
  }
  /* From here on the iterator owns the cursor, both bounds and its reference to the Tx;
     iter_dealloc gives them all back. */
  Py_INCREF(self->tx);
  it->tx = self->tx;
  it->c = c;
  it->start = startb;
  it->stop = stopb;
  it->started = 0;
  it->done = 0;
  it->keys_only = keys_only;
  return (PyObject*)it;
}

static PyObject* bucket_items(BucketObject* self, PyObject* args, PyObject* kwargs) {
  return bucket_iter(self, args, kwargs, 0);
}

static PyObject* bucket_keys(BucketObject* self, PyObject* args, PyObject* kwargs) {
  return bucket_iter(self, args, kwargs, 1);
}

static PyObject* bucket_get_writable(BucketObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(self->tx->writable);
}

static PyMethodDef bucket_methods[] = {
    {"get", (PyCFunction)bucket_get, METH_O,
     "get(key) -> bytes or None: a copy of the value of the plain pair key."},
    {"put", (PyCFunction)(void (*)(void))bucket_put, METH_FASTCALL,
     "put(key, value): stores value under key."},
    {"delete", (PyCFunction)bucket_delete, METH_O,
     "delete(key): removes the plain pair key; an absent key is no error."},
    {"bucket", (PyCFunction)bucket_bucket, METH_O, "bucket(name) -> nested Bucket or None."},
    {"create_bucket", (PyCFunction)(void (*)(void))bucket_create_bucket,
     METH_VARARGS | METH_KEYWORDS, "create_bucket(name, exist_ok=False) -> nested Bucket."},
    {"delete_bucket", (PyCFunction)bucket_delete_bucket, METH_O,
     "delete_bucket(name): removes the nested bucket with everything in it."},
    {"items", (PyCFunction)(void (*)(void))bucket_items, METH_VARARGS | METH_KEYWORDS,
     "items(start=None, stop=None) -> iterator of (key, value) in key order from start "
     "(inclusive) to stop (exclusive); value None for a nested bucket."},
    {"keys", (PyCFunction)(void (*)(void))bucket_keys, METH_VARARGS | METH_KEYWORDS,
     "keys(start=None, stop=None) -> iterator of keys, as items()."},
    {"cursor", (PyCFunction)bucket_cursor, METH_NOARGS, "cursor() -> Cursor."},
    {"next_sequence", (PyCFunction)bucket_next_sequence, METH_NOARGS,
     "next_sequence() -> int: raises the sequence by one and returns it."},
    {"stats", (PyCFunction)bucket_stats, METH_NOARGS, "stats() -> dict of the tree's figures."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef bucket_getset[] = {
    {"sequence", (getter)bucket_get_sequence, (setter)bucket_set_sequence,
     "The bucket's sequence counter.", NULL},
    {"fill_percent", (getter)bucket_get_fill_percent, (setter)bucket_set_fill_percent,
     "How full the commit packs changed pages (0.1 to 1.0; 0.5 by default).", NULL},
    {"writable", (getter)bucket_get_writable, NULL, "In a read-write transaction.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* ---- Cursor ------------------------------------------------------------------- */

static void cursor_dealloc(CursorObject* self) {
  /* The cursor handle is not touched once the transaction has ended, nor while another thread is
     inside a call on it without the GIL. */
  if (self->tx->tx != NULL && !self->tx->busy) tembra_cursor_close(self->c);
  Py_XDECREF(self->tx);
  PyObject_Free(self);
}

/* Turns the outcome of a move into Python's terms: None at the end, an exception on failure, else
   a (key, value) pair of copies. The four data arguments may be unset when `err` is not TEMBRA_OK;
   they are read only after both tests. */
static PyObject* cursor_result(CursorObject* self, int err, const void* k, size_t kl, const void* v,
                               size_t vl) {
  PyObject *key, *value;
  if (err == TEMBRA_NOT_FOUND) Py_RETURN_NONE;
  if (err != TEMBRA_OK) return tx_fail(self->tx, err);
  key = PyBytes_FromStringAndSize((const char*)k, (Py_ssize_t)kl);
  if (key == NULL) return NULL;
  value = bytes_or_none(v, vl);
  if (value == NULL) {
    Py_DECREF(key);
    return NULL;
  }
  return pair_steal(key, value);
}

/* Generates the methods that differ only in the engine function they call. The GIL is held from
   the move to the copies made by cursor_result, so the pointers cannot go stale between the two. */
#define CURSOR_MOVE(name, call)                                          \
  static PyObject* cursor_##name(CursorObject* self, PyObject* unused) { \
    const void *k, *v;                                                   \
    size_t kl, vl;                                                       \
    int err;                                                             \
    (void)unused;                                                        \
    if (!tx_usable(self->tx)) return NULL;                               \
    err = call(self->c, &k, &kl, &v, &vl);                               \
    return cursor_result(self, err, k, kl, v, vl);                       \
  }
CURSOR_MOVE(first, tembra_cursor_first)
CURSOR_MOVE(last, tembra_cursor_last)
CURSOR_MOVE(next, tembra_cursor_next)
CURSOR_MOVE(prev, tembra_cursor_prev)
#undef CURSOR_MOVE

static PyObject* cursor_seek(CursorObject* self, PyObject* key) {
  const void *k, *v;
  size_t kl, vl;
  int err;
  bytes_arg a;
  if (!tx_usable(self->tx)) return NULL;
  if (bytes_get(key, &a, "key") < 0) return NULL;
  /* Lands on the first key that is not less than the argument: with the keys b"a" and b"c",
     seeking b"b" gives b"c", and seeking b"d" gives None. */
  err = tembra_cursor_seek(self->c, a.p, (size_t)a.n, &k, &kl, &v, &vl);
  bytes_release(&a);
  return cursor_result(self, err, k, kl, v, vl);
}

static PyObject* cursor_delete(CursorObject* self, PyObject* unused) {
  int err;
  (void)unused;
  if (!tx_usable(self->tx)) return NULL;
  err = tembra_cursor_delete(self->c);
  /* cursor_result is used for its error branches only, so empty data is enough here. */
  if (err != TEMBRA_OK) return cursor_result(self, err, NULL, 0, NULL, 0);
  Py_RETURN_NONE;
}

static PyMethodDef cursor_methods[] = {
    {"first", (PyCFunction)cursor_first, METH_NOARGS, "first() -> (key, value) or None."},
    {"last", (PyCFunction)cursor_last, METH_NOARGS, "last() -> (key, value) or None."},
    {"next", (PyCFunction)cursor_next, METH_NOARGS, "next() -> (key, value) or None."},
    {"prev", (PyCFunction)cursor_prev, METH_NOARGS, "prev() -> (key, value) or None."},
    {"seek", (PyCFunction)cursor_seek, METH_O,
     "seek(key) -> the first (key, value) whose key is not less than key, or None."},
    {"delete", (PyCFunction)cursor_delete, METH_NOARGS,
     "delete(): removes the plain pair under the cursor."},
    {NULL, NULL, 0, NULL},
};

/* ---- items() / keys() iterator -------------------------------------------------- */

static void iter_dealloc(IterObject* self) {
  /* The same condition as in cursor_dealloc. The bounds are Python objects and are released in any
     case. */
  if (self->tx->tx != NULL && !self->tx->busy) tembra_cursor_close(self->c);
  Py_XDECREF(self->tx);
  Py_XDECREF(self->start);
  Py_XDECREF(self->stop);
  PyObject_Free(self);
}

/* NULL without an exception is how an iterator says it is exhausted. An iterator that has finished
   keeps saying so even after its transaction ended, while an unfinished one then raises TxClosed. */
static PyObject* iter_next(IterObject* self) {
  const void *k, *v;
  size_t kl, vl;
  int err;
  PyObject *key, *value;
  if (self->done) return NULL;
  if (!tx_usable(self->tx)) return NULL;
  if (!self->started) {
    self->started = 1;
    if (self->start != NULL) {
      err = tembra_cursor_seek(self->c, PyBytes_AS_STRING(self->start),
                               (size_t)PyBytes_GET_SIZE(self->start), &k, &kl, &v, &vl);
    } else {
      err = tembra_cursor_first(self->c, &k, &kl, &v, &vl);
    }
  } else {
    err = tembra_cursor_next(self->c, &k, &kl, &v, &vl);
  }
  if (err == TEMBRA_NOT_FOUND) {
    self->done = 1;
    return NULL;
  }
  if (err != TEMBRA_OK) {
    /* After an error the iterator is finished, so a further next() stops quietly and does not call
       the engine again. */
    self->done = 1;
    return tx_fail(self->tx, err);
  }
  if (self->stop != NULL) {
    size_t sl = (size_t)PyBytes_GET_SIZE(self->stop);
    /* Compares the common prefix first and lets the length decide a tie. With stop b"b", the key
       b"a" is less and passes, while b"b" and b"ba" tie on one byte, are at least as long, and end
       the pass. With stop b"ba", the key b"b" ties but is shorter, and passes. An empty stop ends
       the pass at the first key. */
    int c = memcmp(k, PyBytes_AS_STRING(self->stop), kl < sl ? kl : sl);
    if (c > 0 || (c == 0 && kl >= sl)) {
      self->done = 1;
      return NULL;
    }
  }
  key = PyBytes_FromStringAndSize((const char*)k, (Py_ssize_t)kl);
  /* Returns the key alone for keys(), and also NULL, with its exception set, when the copy failed. */
  if (key == NULL || self->keys_only) return key;
  value = bytes_or_none(v, vl);
  if (value == NULL) {
    Py_DECREF(key);
    return NULL;
  }
  return pair_steal(key, value);
}

/* ---- Module --------------------------------------------------------------------- */

static PyObject* mod_open(PyObject* module, PyObject* args, PyObject* kwargs) {
  static char* kwlist[] = {"path",      "read_only",    "timeout",
                           "page_size", "no_sync",      "initial_mmap_size",
                           "max_size",  "mmap_reserve", NULL};
  PyObject* path = NULL;
  PyObject* timeout = Py_None;
  int read_only = 0, no_sync = 0, err;
  long long page_size = 0, initial_mmap_size = 0, max_size = 0, mmap_reserve = 0;
  tembra_options o;
  tembra_db* h = NULL;
  DBObject* d;
  (void)module;
  /* Everything after the path is keyword-only, by the "$". On a parse failure the converter itself
     gives the path's bytes object back, so this exit does not release it. */
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$pOLpLLL:open", kwlist, PyUnicode_FSConverter,
                                   &path, &read_only, &timeout, &page_size, &no_sync,
                                   &initial_mmap_size, &max_size, &mmap_reserve)) {
    return NULL;
  }
  /* Zero is the engine's default for each option, so any field not set below keeps its default. */
  memset(&o, 0, sizeof o);
  /* None leaves timeout_ns at 0, which waits for the lock without end. Otherwise seconds become
     nanoseconds: 0.25 gives 250000000. */
  if (timeout != Py_None) {
    double seconds = PyFloat_AsDouble(timeout);
    if (seconds == -1.0 && PyErr_Occurred()) goto fail;
    if (seconds < 0) {
      PyErr_SetString(PyExc_ValueError, "timeout must not be negative");
      goto fail;
    }
    /* 0 tries the lock once: the engine's own 0 waits without end. */
    o.timeout_ns = seconds * 1e9 < 1 ? 1 : (int64_t)(seconds * 1e9);
  }
  o.read_only = read_only;
  o.page_size = page_size;
  o.no_sync = no_sync;
  o.initial_mmap_size = initial_mmap_size;
  o.max_size = max_size;
  o.mmap_reserve = mmap_reserve;
  Py_BEGIN_ALLOW_THREADS err = tembra_open(PyBytes_AS_STRING(path), &o, &h);
  Py_END_ALLOW_THREADS if (err != TEMBRA_OK) {
    raise_code(err);
    goto fail;
  }
  d = PyObject_New(DBObject, &DBType);
  if (d == NULL) {
    /* No DB object exists yet that could close the handle. */
    tembra_close(h);
    goto fail;
  }
  /* All the fields db_dealloc reads must be set before the first Py_DECREF(d) can happen. The
     handle belongs to the object from here on. */
  d->db = h;
  d->users = 0;
  d->closing = NULL;
  d->txs = NULL;
  d->path = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path));
  Py_DECREF(path);
  if (d->path == NULL) {
    /* Runs db_dealloc, which closes the database as well. */
    Py_DECREF(d);
    return NULL;
  }
  return (PyObject*)d;
fail:
  Py_XDECREF(path);
  return NULL;
}

/* Asks the library that is loaded. The VERSION_ constants of the module come from the header at
   build time instead, so the two can differ when the library is shared. */
static PyObject* mod_version(PyObject* module, PyObject* unused) {
  int major, minor, patch;
  (void)module;
  (void)unused;
  tembra_version(&major, &minor, &patch);
  return Py_BuildValue("(iii)", major, minor, patch);
}

static PyMethodDef module_methods[] = {
    {"open", (PyCFunction)(void (*)(void))mod_open, METH_VARARGS | METH_KEYWORDS,
     "open(path, *, read_only=False, timeout=None, page_size=0, no_sync=False, "
     "initial_mmap_size=0, max_size=0, mmap_reserve=0) -> DB"},
    {"library_version", (PyCFunction)mod_version, METH_NOARGS,
     "library_version() -> (major, minor, patch) of the library in use."},
    {NULL, NULL, 0, NULL},
};

/* The -1 says that the module keeps its state in global variables, here the types and exception
   classes, and so does not support being set up separately in several subinterpreters. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tembra._tembra",
    "The compiled part of the tembra package.",
    -1,
    module_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

/* Completes one of the static types and adds it to the module. The strings are kept by pointer, so
   they must be literals or live as long. tp_new stays unset, so Python code cannot create objects
   with missing handles by calling the type; without Py_TPFLAGS_BASETYPE it cannot subclass it
   either. */
static int init_type(PyObject* m, PyTypeObject* t, const char* name, const char* qualname,
                     Py_ssize_t size, destructor dealloc, PyMethodDef* methods, PyGetSetDef* getset,
                     const char* doc) {
  t->tp_name = qualname;
  t->tp_basicsize = size;
  t->tp_dealloc = dealloc;
  t->tp_flags = Py_TPFLAGS_DEFAULT;
  t->tp_methods = methods;
  t->tp_getset = getset;
  t->tp_doc = doc;
  if (PyType_Ready(t) < 0) return -1;
  /* PyModule_AddObject takes over a reference, but only when it succeeds, which is why the failure
     branch drops it by hand. */
  Py_INCREF(t);
  if (PyModule_AddObject(m, name, (PyObject*)t) < 0) {
    Py_DECREF(t);
    return -1;
  }
  return 0;
}

/* The order matters: Error first, as the default base; then the table, whose later rows look up
   earlier ones; then the types. Failures share one exit, which drops the module and leaves the
   exception set. */
PyMODINIT_FUNC PyInit__tembra(void) {
  PyObject* m = PyModule_Create(&module_def);
  size_t i;
  if (m == NULL) return NULL;
  Error = PyErr_NewExceptionWithDoc("tembra.Error", "The base of the engine's errors.", NULL, NULL);
  /* PyModule_AddObjectRef takes a reference of its own, so the global variable keeps the one it
     was created with. */
  if (Error == NULL || PyModule_AddObjectRef(m, "Error", Error) < 0) goto fail;
  for (i = 0; i < sizeof exc_defs / sizeof exc_defs[0]; i++) {
    /* Long enough for the names in the table: the longest, tembra.RemapWaitsForOwnReader, has 29
       characters. The buffer may be reused for each row, as the new class stores its own copy of
       the name. */
    char qualname[64];
    PyObject* base = exc_defs[i].base != NULL ? exc_named(exc_defs[i].base) : Error;
    PyOS_snprintf(qualname, sizeof qualname, "tembra.%s", exc_defs[i].name);
    exc_defs[i].type = PyErr_NewExceptionWithDoc(qualname, exc_defs[i].doc, base, NULL);
    if (exc_defs[i].type == NULL ||
        PyModule_AddObjectRef(m, exc_defs[i].name, exc_defs[i].type) < 0) {
      goto fail;
    }
  }
  if (init_type(m, &DBType, "DB", "tembra.DB", sizeof(DBObject), (destructor)db_dealloc, db_methods,
                db_getset, "An open database; made by tembra.open().") < 0 ||
      init_type(m, &TxType, "Tx", "tembra.Tx", sizeof(TxObject), (destructor)tx_dealloc, tx_methods,
                tx_getset, "A transaction; made by DB.begin().") < 0 ||
      init_type(m, &BucketType, "Bucket", "tembra.Bucket", sizeof(BucketObject),
                (destructor)bucket_dealloc, bucket_methods, bucket_getset,
                "A bucket of a transaction.") < 0 ||
      init_type(m, &CursorType, "Cursor", "tembra.Cursor", sizeof(CursorObject),
                (destructor)cursor_dealloc, cursor_methods, NULL,
                "A cursor over a bucket's elements in key order.") < 0) {
    goto fail;
  }
  /* init_type has no parameters for these two slots, so they are set first: PyType_Ready, which it
     calls, derives __iter__ and __next__ from them. */
  IterType.tp_iter = PyObject_SelfIter;
  IterType.tp_iternext = (iternextfunc)iter_next;
  if (init_type(m, &IterType, "_Iterator", "tembra._Iterator", sizeof(IterObject),
                (destructor)iter_dealloc, NULL, NULL, "items() and keys() of a Bucket.") < 0) {
    goto fail;
  }
  if (PyModule_AddIntConstant(m, "VERSION_MAJOR", TEMBRA_VERSION_MAJOR) < 0 ||
      PyModule_AddIntConstant(m, "VERSION_MINOR", TEMBRA_VERSION_MINOR) < 0 ||
      PyModule_AddIntConstant(m, "VERSION_PATCH", TEMBRA_VERSION_PATCH) < 0) {
    goto fail;
  }
  return m;
fail:
  Py_DECREF(m);
  return NULL;
}
