#!/bin/sh
# Installs the built engine into a temporary prefix, moves the installed tree
# elsewhere, and builds and runs the example program with nothing but the flags
# `pkg-config --cflags --libs tembra` gives.
# Usage: pkgconfig_test.sh CMAKE BUILD_DIR EXAMPLE_SOURCE WORK_DIR CXX [SANITIZE]
# Exits 77 (skipped) when pkg-config or the compiler cannot be run.
set -eu
cmake=$1 build=$2 example=$3 work=$4 cxx=$5 sanitize=${6:-}

if ! pkg-config --version >/dev/null 2>&1; then
  echo "pkg-config not available: skipped"; exit 77
fi
if ! "$cxx" --version >/dev/null 2>&1; then
  echo "compiler $cxx not available: skipped"; exit 77
fi

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/installed" --component tembra
# The description must not depend on where the tree was installed.
mv "$work/installed" "$work/moved"
pc=$(find "$work/moved" -name tembra.pc)
test -n "$pc"

flags=
if [ -n "$sanitize" ]; then
  flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
fi
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++23 $flags -o "$work/kv_example" "$example" $(pkg-config --cflags --libs tembra)
"$work/kv_example" "$work/example.db"
