#!/usr/bin/env bash
# Builds the fuzz target in FUZZ_BUILD_DIR (default: build-fuzz, clang 16) and runs it over the
# seed corpus for SECONDS (default 60). A finding (crash, sanitizer report, exception other than
# the engine's fatal error, an input slower than 10 s) fails the run; its input is kept in the
# build directory as crash-*, timeout-* or leak-*. New inputs go to FUZZ_BUILD_DIR/fuzz-corpus;
# the seeds in fuzz/corpus stay as they are. BUILD_JOBS caps the compile jobs, as for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DORVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}"
mkdir -p "$build/fuzz-corpus"
timeout --kill-after=30 $((seconds + 120)) "$build/fuzz/tembra_db_file_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/" \
  "$build/fuzz-corpus" fuzz/corpus
