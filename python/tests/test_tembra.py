"""Tests of the tembra package: every call, the error mapping, iteration
bounds, and files shared with the C++ programs (TEMBRA_CLI: the tembra
command; TEMBRA_KV_EXAMPLE: examples/kv_example)."""
import mmap
import os
import subprocess
import threading

import pytest

import tembra


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "test.db")


@pytest.fixture
def db(path):
    with tembra.open(path, page_size=4096) as d:
        yield d


def fill(db, n=100, name=b"b"):
    with db.begin(write=True) as tx:
        b = tx.create_bucket(name)
        for i in range(n):
            b.put(b"k%05d" % i, b"value %d" % i)


def tool(name):
    found = os.environ.get(name)
    if not found:
        pytest.skip(f"{name} not set")
    return found


# ---- open and close ---------------------------------------------------------------


def test_open_options_and_close(path):
    db = tembra.open(path, page_size=8192, no_sync=True, initial_mmap_size=1 << 20)
    assert db.path == path and db.page_size == 8192 and not db.read_only and not db.closed
    db.sync()
    db.close()
    db.close()  # again: nothing
    assert db.closed
    with pytest.raises(tembra.DatabaseNotOpen):
        db.begin()
    with tembra.open(path, read_only=True) as ro:
        assert ro.read_only and ro.page_size == 8192
        with pytest.raises(tembra.ReadOnly):
            ro.begin(write=True)
    with pytest.raises(TypeError):
        tembra.open(path, False)  # options are keyword-only


def test_open_errors(tmp_path, path):
    with pytest.raises(tembra.Invalid):
        tembra.open(path, page_size=1000)
    junk = tmp_path / "junk.db"
    junk.write_bytes(b"\x5a" * 16384)
    with pytest.raises(tembra.Invalid):
        tembra.open(str(junk))
    with pytest.raises(tembra.Error, match="no such file"):
        tembra.open(str(tmp_path / "missing.db"), read_only=True)
    with tembra.open(path):
        with pytest.raises(tembra.Timeout, match="^timeout$"):
            tembra.open(path, timeout=0.05)
        with pytest.raises(tembra.Timeout):
            tembra.open(path, timeout=0)
    with pytest.raises(ValueError):
        tembra.open(path, timeout=-1)


def test_max_size(path):
    with tembra.open(path, page_size=4096, max_size=64 * 1024) as db:
        with pytest.raises(tembra.MaxSizeReached):
            with db.begin(write=True) as tx:
                b = tx.create_bucket(b"b")
                for i in range(100):
                    b.put(b"%04d" % i, bytes(4000))


# ---- transactions ---------------------------------------------------------------------


def test_begin_commits_or_rolls_back(db):
    with db.begin(write=True) as tx:
        assert tx.writable and not tx.closed
        tx.create_bucket(b"kept").put(b"k", b"v")
    assert tx.closed
    with pytest.raises(RuntimeError):
        with db.begin(write=True) as tx:
            tx.create_bucket(b"dropped")
            raise RuntimeError("abort")
    with db.begin() as tx:
        assert not tx.writable
        assert tx.buckets() == [b"kept"]
        first = tx.id
        assert tx.size > 0 and tx.size % 4096 == 0
    tx = db.begin(write=True)
    assert tx.id == first + 1
    tx.create_bucket(b"by-hand")
    tx.commit()
    with pytest.raises(tembra.TxClosed):
        tx.commit()
    tx = db.begin(write=True)
    tx.create_bucket(b"rolled-back")
    tx.rollback()
    with pytest.raises(tembra.TxClosed):
        tx.rollback()
    with db.begin() as tx:
        assert tx.buckets() == [b"by-hand", b"kept"]
        with pytest.raises(tembra.ReadOnly):
            tx.commit()


def test_closed_transaction_and_its_objects_raise(db):
    fill(db, 3)
    tx = db.begin()
    b = tx.bucket(b"b")
    c = b.cursor()
    it = b.items()
    tx.rollback()
    for call in (lambda: b.get(b"k"), lambda: b.put(b"k", b"v"), lambda: c.first(),
                 lambda: next(it), lambda: tx.bucket(b"b"), lambda: tx.check(),
                 lambda: tx.id, lambda: b.sequence, lambda: b.stats()):
        with pytest.raises(tembra.TxClosed):
            call()
    db.close()
    with pytest.raises(tembra.TxClosed):
        b.get(b"k")


def test_close_rolls_back_open_transactions(path):
    db = tembra.open(path)
    fill(db, 1)
    tx = db.begin(write=True)
    reader = db.begin()
    b = reader.bucket(b"b")
    db.close()  # would wait for ever for this thread's transactions otherwise
    assert tx.closed and reader.closed
    with pytest.raises(tembra.TxClosed):
        b.get(b"k00000")


def test_update_view_batch(db):
    def put(tx):
        tx.create_bucket(b"m", exist_ok=True).put(b"one", b"1")
        return "result"

    assert db.update(put) == "result"
    assert db.view(lambda tx: tx.bucket(b"m").get(b"one")) == b"1"

    def refuse(tx):
        tx.bucket(b"m").put(b"two", b"2")
        raise KeyError("no")

    with pytest.raises(KeyError):
        db.update(refuse)
    assert db.view(lambda tx: tx.bucket(b"m").get(b"two")) is None
    with pytest.raises(tembra.ReadOnly):
        db.view(lambda tx: tx.bucket(b"m").put(b"x", b"y"))

    # The managed transaction is the call's own: no commit by hand, gone after.
    kept = []

    def by_hand(tx):
        kept.append(tx)
        tx.commit()

    with pytest.raises(tembra.Error, match="managed tx commit not allowed"):
        db.update(by_hand)
    with pytest.raises(tembra.TxClosed):
        kept[0].bucket(b"m")

    results = [None] * 8

    def worker(i):
        results[i] = db.batch(lambda tx: tx.bucket(b"m").put(b"batch%d" % i, b"v") or i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == list(range(8))
    assert db.view(lambda tx: sorted(tx.bucket(b"m").keys(start=b"batch", stop=b"batch~"))) == [
        b"batch%d" % i for i in range(8)]
    with pytest.raises(TypeError):
        db.update(None)


def test_batch_exception_reaches_its_caller_only(db):
    fill(db, 1, name=b"m")
    barrier = threading.Barrier(4, timeout=60)
    outcome = {}

    def worker(i):
        def fn(tx):
            if i == 0:
                raise ValueError("call 0 fails")
            tx.bucket(b"m").put(b"ok%d" % i, b"v")

        barrier.wait()
        try:
            db.batch(fn)
            outcome[i] = "ok"
        except ValueError as e:
            outcome[i] = str(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert outcome == {0: "call 0 fails", 1: "ok", 2: "ok", 3: "ok"}
    with db.begin() as tx:
        assert sorted(tx.bucket(b"m").keys(start=b"ok")) == [b"ok1", b"ok2", b"ok3"]


# ---- buckets and pairs -------------------------------------------------------------------


def test_buckets(db):
    with db.begin(write=True) as tx:
        assert tx.bucket(b"b") is None
        b = tx.create_bucket(b"b")
        with pytest.raises(tembra.BucketExists, match="^bucket already exists$"):
            tx.create_bucket(b"b")
        assert tx.create_bucket(b"b", exist_ok=True).get(b"x") is None
        with pytest.raises(tembra.KeyRequired):
            tx.create_bucket(b"")
        inner = b.create_bucket(bytearray(b"inner"))
        inner.put(b"deep", b"yes")
        assert b.bucket(b"inner").get(b"deep") == b"yes"
        assert b.bucket(b"absent") is None
        b.put(b"plain", b"v")
        with pytest.raises(tembra.Incompatible):
            b.create_bucket(b"plain")
        with pytest.raises(tembra.Incompatible):
            b.delete_bucket(b"plain")
        with pytest.raises(tembra.Incompatible):
            b.put(b"inner", b"v")
        with pytest.raises(tembra.BucketNotFound):
            b.delete_bucket(b"absent")
        tx.create_bucket(b"other")
        assert tx.buckets() == [b"b", b"other"]
        tx.delete_bucket(b"other")
        with pytest.raises(tembra.BucketNotFound):
            tx.delete_bucket(b"other")
        b.delete_bucket(b"inner")
        assert b.bucket(b"inner") is None
    with db.begin() as tx:
        assert tx.buckets() == [b"b"]
        assert list(tx.bucket(b"b").items()) == [(b"plain", b"v")]


def test_pairs_and_argument_types(db):
    with db.begin(write=True) as tx:
        b = tx.create_bucket(b"b")
        b.put(b"a", b"1")
        b.put(bytearray(b"b"), memoryview(b"2"))
        b.put(memoryview(b"xcx")[1:2], b"")
        assert b.get(b"a") == b"1" and b.get(bytearray(b"b")) == b"2" and b.get(b"c") == b""
        assert b.get(b"zz") is None
        b.delete(b"a")
        b.delete(b"a")  # absent: no error
        assert b.get(b"a") is None
        for bad in ("text", 5, None):
            with pytest.raises(TypeError):
                b.put(bad, b"v")
            with pytest.raises(TypeError):
                b.put(b"k", bad)
            with pytest.raises(TypeError):
                b.get(bad)
            with pytest.raises(TypeError):
                tx.bucket(bad)
        with pytest.raises(TypeError):
            b.put(b"k")
        values = [b.get(b"b")]
    assert values == [b"2"]  # a copy: still valid after the transaction
    assert isinstance(values[0], bytes)


@pytest.mark.parametrize("call, exc", [
    (lambda b: b.put(b"", b"v"), tembra.KeyRequired),
    (lambda b: b.put(b"k" * 32769, b"v"), tembra.KeyTooLarge),
    (lambda b: b.put(b"k", memoryview(mmap.mmap(-1, 2**31 - 1))), tembra.ValueTooLarge),
])
def test_size_errors(db, call, exc):
    with db.begin(write=True) as tx:
        b = tx.create_bucket(b"b")
        with pytest.raises(exc):
            call(b)


def test_error_classes():
    for name in ("Timeout", "BucketNotFound", "BucketExists", "ReadOnly", "TxClosed",
                 "KeyRequired", "KeyTooLarge", "ValueTooLarge", "Incompatible", "Corrupt",
                 "Invalid", "DatabaseNotOpen", "MaxSizeReached"):
        cls = getattr(tembra, name)
        assert issubclass(cls, tembra.Error) and cls.__name__ == name
    assert issubclass(tembra.Error, Exception)
    assert issubclass(tembra.Checksum, tembra.Invalid)


def test_read_only_transaction_refuses_changes(db):
    fill(db, 1)
    with db.begin() as tx:
        b = tx.bucket(b"b")
        for call in (lambda: b.put(b"k", b"v"), lambda: b.delete(b"k"),
                     lambda: b.create_bucket(b"n"), lambda: b.delete_bucket(b"n"),
                     lambda: b.next_sequence(), lambda: setattr(b, "sequence", 3),
                     lambda: tx.create_bucket(b"n")):
            with pytest.raises(tembra.ReadOnly, match="^tx not writable$"):
                call()


def test_sequence_stats_fill_percent(db):
    with db.begin(write=True) as tx:
        b = tx.create_bucket(b"b")
        assert b.sequence == 0 and b.next_sequence() == 1
        b.sequence = 41
        assert b.next_sequence() == 42
        with pytest.raises(OverflowError):
            b.sequence = -1
        assert b.fill_percent == 0.5
        b.fill_percent = 0.9
        assert b.fill_percent == 0.9
        for i in range(10):
            b.put(b"%d" % i, b"v")
        b.create_bucket(b"n")
        s = b.stats()
        assert s["key_n"] == 11 and s["bucket_n"] == 2 and s["depth"] == 1
        assert set(s) >= {"leaf_page_n", "leaf_inuse", "inline_bucket_n"}
    with db.begin() as tx:
        assert tx.bucket(b"b").sequence == 42
    s = db.stats()
    assert s["tx_n"] >= 1 and s["tx_stats"]["write"] > 0


# ---- iteration and cursors --------------------------------------------------------------


@pytest.mark.parametrize("start, stop, want", [
    (None, None, list(range(20))),
    (b"k00005", None, list(range(5, 20))),
    (None, b"k00005", list(range(5))),
    (b"k00005", b"k00008", [5, 6, 7]),
    (b"k00005", b"k00005", []),
    (b"k00008", b"k00005", []),
    (b"k000051", b"k00008", [6, 7]),  # bounds between keys
    (b"", b"k", []),
    (b"z", None, []),
    (None, b"k00019\x00", list(range(20))),
])
def test_items_bounds(db, start, stop, want):
    fill(db, 20)
    with db.begin() as tx:
        b = tx.bucket(b"b")
        assert list(b.items(start, stop)) == [(b"k%05d" % i, b"value %d" % i) for i in want]
        assert list(b.keys(start=start, stop=stop)) == [b"k%05d" % i for i in want]


def test_items_show_nested_buckets_without_value(db):
    with db.begin(write=True) as tx:
        b = tx.create_bucket(b"b")
        b.put(b"a", b"1")
        b.create_bucket(b"n")
        assert list(b.items()) == [(b"a", b"1"), (b"n", None)]
        with pytest.raises(TypeError):
            b.items("a")


def test_cursor(db):
    fill(db, 10)
    with db.begin(write=True) as tx:
        b = tx.bucket(b"b")
        c = b.cursor()
        assert c.first() == (b"k00000", b"value 0")
        assert c.next() == (b"k00001", b"value 1")
        assert c.prev() == (b"k00000", b"value 0")
        assert c.prev() is None
        assert c.last() == (b"k00009", b"value 9")
        assert c.next() is None
        assert c.seek(b"k00004x") == (b"k00005", b"value 5")
        c.delete()
        assert c.next() == (b"k00006", b"value 6")
        assert c.seek(b"z") is None
        with pytest.raises(TypeError):
            c.seek("k")
        assert b.get(b"k00005") is None
        b.create_bucket(b"k00007x")
        c.seek(b"k00007x")
        with pytest.raises(tembra.Incompatible):
            c.delete()
    with db.begin() as tx:
        c = tx.bucket(b"b").cursor()
        c.first()
        with pytest.raises(tembra.ReadOnly):
            c.delete()


# ---- check, copy, damage -------------------------------------------------------------------


def test_check_and_copy(db, tmp_path):
    fill(db, 500)
    dest = str(tmp_path / "copy.db")
    with db.begin() as tx:
        assert tx.check() == []
        tx.copy(dest)
        with pytest.raises(tembra.Error, match="is the database file itself"):
            tx.copy(db.path)
    with tembra.open(dest, read_only=True) as copy:
        with copy.begin() as tx:
            assert len(list(tx.bucket(b"b").items())) == 500


def test_damage_raises_corrupt(path):
    with tembra.open(path, page_size=4096) as db:
        fill(db, 2000)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        for off in range(3 * 4096, size, 4096):
            f.seek(off)
            f.write(b"\xee" * 4096)
    with tembra.open(path, read_only=True) as db:
        tx = db.begin()
        with pytest.raises(tembra.Corrupt):
            b = tx.bucket(b"b")
            b.get(b"k00001")
        assert tx.closed  # the damage ended the transaction
        with pytest.raises(tembra.TxClosed):
            tx.bucket(b"b")
        with db.begin() as tx:
            findings = tx.check()
            assert findings and all(isinstance(f, str) for f in findings)


# ---- the GIL is released while the engine waits --------------------------------------------


def test_begin_and_commit_release_the_gil(path):
    # Without a reservation, the growth of the mapping waits for readers.
    with tembra.open(path, page_size=4096, mmap_reserve=-1) as db:
        fill(db, 10)
        # A writer waits for the one another thread holds: that thread must run.
        holder = db.begin(write=True)

        def finish():
            holder.bucket(b"b").put(b"from-thread", b"1")
            holder.commit()

        timer = threading.Timer(0.05, finish)
        timer.start()
        with db.begin(write=True) as tx:  # waits for finish()
            assert tx.bucket(b"b").get(b"from-thread") == b"1"
        timer.join(60)

        # A commit that grows the mapping waits for the readers of other
        # threads: this one ends its reader only while the commit waits.
        reading, release = threading.Event(), threading.Event()
        ended = []

        def read():
            tx = db.begin()
            reading.set()
            release.wait(60)
            ended.append(tx.id)
            tx.rollback()

        reader = threading.Thread(target=read)
        reader.start()
        reading.wait(60)
        tx = db.begin(write=True)
        b = tx.bucket(b"b")
        for i in range(2000):
            b.put(b"big%05d" % i, bytes(4000))
        threading.Timer(0.05, release.set).start()
        tx.commit()
        assert ended  # the reader ended while the commit waited for it
        reader.join(60)
        with db.begin() as tx:
            assert tx.bucket(b"b").get(b"big01999") == bytes(4000)


# ---- files shared with the C++ programs ------------------------------------------------------


def test_file_written_from_python_read_by_cxx(tmp_path):
    cli = tool("TEMBRA_CLI")
    path = str(tmp_path / "py.db")
    with tembra.open(path) as db:
        with db.begin(write=True) as tx:
            b = tx.create_bucket(b"colors")
            b.put(b"red", b"#ff0000")
            b.put(b"bin\x00key", b"\x01\x02")
            b.create_bucket(b"nested").put(b"deep", b"yes")
            b.sequence = 7
    out = subprocess.run([cli, "dump", path], check=True, capture_output=True, timeout=60).stdout
    text = out.decode()
    assert text.startswith("tembra dump 1\n")
    assert "bucket colors\nsequence 7\n" in text and "key red\nvalue #ff0000\n" in text
    assert "bucket nested\n" in text
    got = subprocess.run([cli, "get", path, "colors", "nested", "deep"], check=True,
                         capture_output=True, timeout=60).stdout
    assert got == b"yes"
    check = subprocess.run([cli, "check", path], capture_output=True, timeout=60)
    assert check.returncode == 0


def test_file_written_by_cxx_read_from_python(tmp_path):
    example = tool("TEMBRA_KV_EXAMPLE")
    cli = tool("TEMBRA_CLI")
    path = str(tmp_path / "cxx.db")
    subprocess.run([example, path], check=True, capture_output=True, timeout=60)
    dump = "tembra dump 1\nbucket load\nkey k\nvalue v\nend\nend\n"
    subprocess.run([cli, "load", path], input=dump.encode(), check=True, capture_output=True,
                   timeout=60)
    with tembra.open(path, read_only=True) as db:
        with db.begin() as tx:
            assert list(tx.bucket(b"colors").items()) == [
                (b"blue", b"#0000ff"), (b"green", b"#00ff00"), (b"red", b"#ff0000")]
            assert tx.bucket(b"load").get(b"k") == b"v"
            assert tx.check() == []


def test_library_version():
    assert tembra.library_version() == (tembra.VERSION_MAJOR, tembra.VERSION_MINOR,
                                        tembra.VERSION_PATCH)
    assert tembra.__version__.count(".") == 2
