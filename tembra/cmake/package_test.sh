#!/bin/sh
# Installs the built engine into a temporary prefix, configures and builds the
# example project against the installed package, runs the example, and reads
# its file with the installed tembra command: the C++ example through the shared
# library and through the archive, the C example through the shared library.
# Usage: package_test.sh CMAKE BUILD_DIR EXAMPLES_DIR WORK_DIR CXX CC GENERATOR [SANITIZE]
# Exits 77 (skipped) when cmake or the compiler cannot be run.
set -eu
cmake=$1 build=$2 examples=$3 work=$4 cxx=$5 cc=$6 generator=$7 sanitize=${8:-}

if ! "$cmake" --version >/dev/null 2>&1; then
  echo "cmake not available: skipped"; exit 77
fi
if ! "$cxx" --version >/dev/null 2>&1; then
  echo "compiler $cxx not available: skipped"; exit 77
fi

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" --component tembra

# The config file and the targets file must be installed under the namespace.
test -f "$prefix/lib/cmake/tembra/tembraConfig.cmake" || test -f "$prefix/lib64/cmake/tembra/tembraConfig.cmake"
test -f "$prefix/include/tembra/errors/errors.h"
test -f "$prefix/include/tembra/c/tembra.h"
# Only the public headers and what they include: no internal unit, no test
# helper. Each installed header compiles on its own against the installed tree.
for h in node.h readers.h internal/freelist/test_pages.h internal/freelist/shared.h \
         internal/common/meta.h testutil/fatal.h; do
  if [ -e "$prefix/include/tembra/$h" ]; then echo "installed: $h"; exit 1; fi
done
for h in $(cd "$prefix/include" && find tembra -name '*.h' | sort); do
  printf '#include "%s"\n' "$h" | "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror \
    -I"$prefix/include" -x c++ - || { echo "does not compile alone: $h"; exit 1; }
done
# The shared library carries its major version in its name.
lib=$(find "$prefix" -name 'libtembra.so.[0-9]*.*')
test -n "$lib"
test -f "$(dirname "$lib")/libtembra.a"
readelf -d "$lib" | grep -q 'SONAME.*\[libtembra\.so\.[0-9]*\]'

flags=
if [ -n "$sanitize" ]; then
  flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
fi
"$cmake" -S "$examples" -B "$work/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
"$cmake" --build "$work/build"
"$work/build/kv_example" "$work/example.db"
"$work/build/kv_example_static" "$work/example-static.db"
"$work/build/c_example" "$work/c-example.db"
test "$("$prefix/bin/tembra" get "$work/c-example.db" colors blue)" = "#0000ff"
# The tembra command is installed beside the library and reads what the example wrote.
test "$("$prefix/bin/tembra" get "$work/example.db" colors red)" = "#ff0000"
