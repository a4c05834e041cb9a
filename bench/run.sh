#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs every workload for the engine, LMDB
# and RocksDB in the same run, then the command's start beside its floor and
# LMDB's mdb_load, then the Python package against python3-lmdb; prints the
# ratio table and draws the chart.
#
#   bench/run.sh [--keys N] [--runs R] [--png FILE] [--quick]
#
#   --keys N   pairs per workload (default 1000000)
#   --runs R   repetitions; the table shows medians of the per-run ratios (default 3)
#   --png F    where the chart goes (default bench/ratios.png)
#   --quick    --keys 100000 --runs 1
#
# BUILD_DIR (default build-bench) is the build directory, JOBS the build's
# parallelism (default half the CPUs). The databases go to a fresh directory
# under TMPDIR (default /tmp). The table and the raw lines of every run are
# kept in $BUILD_DIR/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
keys=1000000 runs=3 png=bench/ratios.png
while [ $# -gt 0 ]; do
  case $1 in
    --keys) keys=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --png) png=$2; shift 2 ;;
    --quick) keys=100000 runs=1; shift ;;
    *) sed -n '2,16s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build-bench}
jobs=${JOBS:-$(( ($(nproc) + 1) / 2 ))}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCHMARKS=ON \
  -DORVANE_TESTS=OFF >&2
cmake --build "$build" -j "$jobs" --target compare_bench commit_floor orvane-tool tembra \
  tembra_shared tembra_cli >&2

# The Python package over this build, in an environment of its own, for the
# rows against python3-lmdb (bench/python_bench.py).
py_env=$(cd "$build" && pwd)/python-bench
rm -rf "$py_env"
cmake --install "$build" --prefix "$py_env/prefix" --component tembra >/dev/null
/usr/bin/python3 -m venv --system-site-packages "$py_env/venv"
PKG_CONFIG_PATH=$py_env/prefix/lib/pkgconfig "$py_env/venv/bin/pip" install -q \
  --no-build-isolation --no-index ./python >&2
rm -rf python/build python/*.egg-info

results=$build/bench-results
mkdir -p "$results"
rm -f "$results"/run-*.tsv
for ((r = 1; r <= runs; r++)); do
  echo "== run $r of $runs: $keys keys" >&2
  "$build/bench/compare_bench" --keys="$keys" --floor="$build/bench/commit_floor" \
    --tembra="$build/tools/tembra/tembra" > "$results/run-$r.tsv"
  echo "== run $r of $runs: the command's start" >&2
  bench/start.sh "$build" >> "$results/run-$r.tsv"
  echo "== run $r of $runs: Python, the package against python3-lmdb" >&2
  peer_first=
  [ $((r % 2)) -eq 0 ] && peer_first=--peer-first
  "$py_env/venv/bin/python" bench/python_bench.py --keys="$keys" --dir="${TMPDIR:-/tmp}" \
    $peer_first >> "$results/run-$r.tsv"
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
machine="$cpu, $(nproc) CPUs, Linux $(uname -r)"
title="$keys keys (16-byte keys, 100-byte values, durable commits), median of $runs run(s)
measured $(date -u +%Y-%m-%d) on $machine"
echo "$title" > "$results/table.md"
echo >> "$results/table.md"
python3 bench/report.py --png "$png" --title "$title" "$results"/run-*.tsv >> "$results/table.md"
cat "$results/table.md"
echo "chart: $png; table: $results/table.md" >&2
