#!/usr/bin/env bash
# Builds the project in BUILD_DIR (default: build) and runs the whole test suite.
# Extra arguments are passed to CMake's configure step (e.g. -DORVANE_SANITIZE=address,undefined).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja "$@"
# One compile job per core, but no more than one per GiB of available memory: the
# sanitizer builds of the test files need several hundred MiB per job.
jobs=$(nproc)
mem_gib=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo)
if [ "${mem_gib:-0}" -ge 1 ] && [ "$mem_gib" -lt "$jobs" ]; then jobs=$mem_gib; fi
cmake --build "$build" --parallel "${BUILD_JOBS:-$jobs}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
