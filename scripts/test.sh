#!/usr/bin/env bash
# Builds the project in BUILD_DIR (default: build) and runs the whole test suite.
# Extra arguments are passed to CMake's configure step (e.g. -DORVANE_SANITIZE=address,undefined).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
