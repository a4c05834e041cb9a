"""The Python package against python3-lmdb on the same data in the same run.

    python_bench.py [--keys N] [--dir DIR] [--peer-first]

Run with the interpreter of an environment where the tembra package is
installed (bench/run.sh makes one). Three workloads over N pairs (16-byte
keys, 100-byte values, keys in random order): N puts in one transaction with
its durable commit, N gets of every key in another random order in one
read-only transaction, and a full iteration of (key, value) pairs. The stores
run one after the other (the engine first, unless --peer-first), each on fresh
files with its usual durable settings, and each load starts on warmed memory:
a scratch file as large as the load's file is written in 8 MiB calls and
removed first (memory a virtual machine left free for a while costs a host
fault at its first touch, which would otherwise fall on the store that runs
first). Prints lines for bench/report.py ("row peer unit better engine peer",
rates in operations per second) and a summary on standard error.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

import lmdb
import tembra


def data(n, seed=20270102):
    rnd = random.Random(seed)
    keys = set()
    while len(keys) < n:
        keys.add(rnd.getrandbits(128).to_bytes(16, "big"))
    keys = list(keys)
    rnd.shuffle(keys)
    pool = rnd.randbytes(4096)
    values = [pool[i % 3996:i % 3996 + 100] for i in range(n)]
    order = keys[:]
    rnd.shuffle(order)
    return keys, values, order


def warm(directory, size=512 << 20):
    scratch = os.path.join(directory, "scratch")
    chunk = b"\xa5" * (8 << 20)
    with open(scratch, "wb") as f:
        for _ in range(size // len(chunk)):
            f.write(chunk)
    os.unlink(scratch)


def engine_run(path, keys, values, order):
    times = {}
    warm(os.path.dirname(path))
    with tembra.open(path) as db:
        t0 = time.perf_counter()
        tx = db.begin(write=True)
        put = tx.create_bucket(b"bench").put
        for k, v in zip(keys, values):
            put(k, v)
        tx.commit()
        times["put"] = time.perf_counter() - t0

        with db.begin() as tx:
            get = tx.bucket(b"bench").get
            t0 = time.perf_counter()
            for k in order:
                if get(k) is None:
                    raise SystemExit("engine: a key is missing")
            times["get"] = time.perf_counter() - t0

        with db.begin() as tx:
            b = tx.bucket(b"bench")
            t0 = time.perf_counter()
            n = 0
            for _k, _v in b.items():
                n += 1
            times["iterate"] = time.perf_counter() - t0
            if n != len(keys):
                raise SystemExit(f"engine: iteration saw {n} pairs")
    return times


def lmdb_run(path, keys, values, order):
    times = {}
    warm(os.path.dirname(path))
    env = lmdb.open(path, subdir=False, map_size=1 << 34, max_dbs=2)
    try:
        t0 = time.perf_counter()
        with env.begin(write=True) as txn:
            put = txn.put
            for k, v in zip(keys, values):
                put(k, v)
        times["put"] = time.perf_counter() - t0

        with env.begin() as txn:
            get = txn.get
            t0 = time.perf_counter()
            for k in order:
                if get(k) is None:
                    raise SystemExit("lmdb: a key is missing")
            times["get"] = time.perf_counter() - t0

        with env.begin() as txn:
            t0 = time.perf_counter()
            n = 0
            for _k, _v in txn.cursor():
                n += 1
            times["iterate"] = time.perf_counter() - t0
            if n != len(keys):
                raise SystemExit(f"lmdb: iteration saw {n} pairs")
    finally:
        env.close()
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=1000000)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--peer-first", action="store_true")
    args = ap.parse_args()
    n = args.keys
    keys, values, order = data(n)
    work = tempfile.mkdtemp(prefix="python_bench.", dir=args.dir)
    try:
        runs = [("engine", engine_run), ("peer", lmdb_run)]
        if args.peer_first:
            runs.reverse()
        times = {name: run(os.path.join(work, name + ".db"), keys, values, order)
                 for name, run in runs}
        engine, peer = times["engine"], times["peer"]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    rows = [("put", f"Python: {n} puts in one transaction"),
            ("get", f"Python: {n} random gets"),
            ("iterate", f"Python: full iteration of {n} pairs")]
    for name, row in rows:
        e, p = n / engine[name], n / peer[name]
        print(f"{row}\tpython3-lmdb\tops/s\thigher\t{e:.6g}\t{p:.6g}")
        print(f"{row}: engine {e / 1e3:.0f}k/s, python3-lmdb {p / 1e3:.0f}k/s, "
              f"ratio {e / p:.2f}", file=sys.stderr)


if __name__ == "__main__":
    main()
