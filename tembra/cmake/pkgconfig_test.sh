#!/bin/sh
# Installs the built engine into a temporary prefix, moves the installed tree
# elsewhere, and builds and runs the example programs with nothing but the
# flags pkg-config gives: the C example with `cc $(pkg-config --cflags --libs
# tembra)` (the shared library), the C++ example with the same and with
# `tembra-static` (the archive).
# Usage: pkgconfig_test.sh CMAKE BUILD_DIR EXAMPLES_DIR WORK_DIR CXX CC [SANITIZE]
# Exits 77 (skipped) when pkg-config or a compiler cannot be run.
set -eu
cmake=$1 build=$2 examples=$3 work=$4 cxx=$5 cc=$6 sanitize=${7:-}

if ! pkg-config --version >/dev/null 2>&1; then
  echo "pkg-config not available: skipped"; exit 77
fi
for c in "$cxx" "$cc"; do
  if ! "$c" --version >/dev/null 2>&1; then
    echo "compiler $c not available: skipped"; exit 77
  fi
done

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
# The programs find the shared library where pkg-config says it is.
LD_LIBRARY_PATH=$(pkg-config --variable=libdir tembra)
export LD_LIBRARY_PATH
# shellcheck disable=SC2046,SC2086
cc $flags -o "$work/c_example" "$examples/c_example.c" $(pkg-config --cflags --libs tembra)
"$work/c_example" "$work/c-example.db"
ldd "$work/c_example" | grep -q "libtembra\.so\.[0-9]* => $work/moved/"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++23 $flags -o "$work/kv_example" "$examples/kv_example.cc" $(pkg-config --cflags --libs tembra)
"$work/kv_example" "$work/example.db"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++23 $flags -o "$work/kv_example_static" "$examples/kv_example.cc" \
  $(pkg-config --cflags --libs tembra-static)
if ldd "$work/kv_example_static" | grep -q libtembra; then
  echo "kv_example_static is linked to the shared library"; exit 1
fi
"$work/kv_example_static" "$work/example-static.db"
