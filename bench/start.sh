#!/usr/bin/env bash
# The command's main job in a fresh process, beside its floor and a peer: one
# `orvane-tool db --set` against commit_floor (open, lock, two page writes, two
# flushes, in C) and LMDB's `mdb_load` writing one pair, timed by hyperfine.
#
#   bench/start.sh BUILD_DIR [ROUNDS]     (default 10 rounds of 20 runs each)
#
# The commands take turns in short rounds, so that a change in the load of the
# disk meets all three alike. Prints the median wall time of each command on
# stderr and, on stdout, the comparison lines of compare_bench ("row peer unit
# better engine peer", tab-separated; runs per second from the median of the
# rounds' medians).
set -euo pipefail
build=$(cd "${1:?usage: bench/start.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-10}
tool=$build/tools/orvane-tool/orvane-tool
floor=$build/bench/commit_floor
for p in "$tool" "$floor"; do
  [ -x "$p" ] || { echo "start.sh: $p is missing (build with -DORVANE_BENCHMARKS=ON)" >&2; exit 1; }
done
for p in hyperfine mdb_load python3; do
  command -v "$p" >/dev/null || { echo "start.sh: $p is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/start_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'greeting\nhello\n' > pair.txt
# Every command updates a database that exists already, as a maintenance job does.
"$floor" floor.db
mdb_load -T -n -s demo -f pair.txt lmdb.db
"$tool" db --db tool.db --set 'demo:greeting:"hello"' 2>/dev/null

for ((r = 1; r <= rounds; r++)); do
  hyperfine -N --style none --warmup 3 --runs 20 --export-json "times-$r.json" \
    -n floor "$floor floor.db" \
    -n mdb_load "mdb_load -T -n -s demo -f pair.txt lmdb.db" \
    -n tool "$tool db --db tool.db --set demo:greeting:\"hello\"" >/dev/null 2>&1
done

python3 - times-*.json <<'PY'
import json, statistics, sys
rounds = [{r["command"]: r for r in json.load(open(f))["results"]} for f in sys.argv[1:]]
med = {}
for name in ("floor", "mdb_load", "tool"):
    med[name] = statistics.median(r[name]["median"] for r in rounds)
    user = statistics.median(r[name]["user"] for r in rounds)
    system = statistics.median(r[name]["system"] for r in rounds)
    print(f"  {name:<10} median {med[name] * 1e3:7.3f} ms  (user {user * 1e3:.3f} ms, "
          f"system {system * 1e3:.3f} ms)", file=sys.stderr)
for peer, label in (("floor", "two-flush floor (C)"), ("mdb_load", "lmdb (mdb_load)")):
    print(f"db --set, fresh process\t{label}\truns/s\thigher\t{1 / med['tool']:.6g}"
          f"\t{1 / med[peer]:.6g}")
PY
