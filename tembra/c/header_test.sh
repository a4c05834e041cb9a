#!/bin/sh
# Compiles a file that includes only tembra/c/tembra.h, with every warning an
# error: as C99 with the C compiler, gcc and clang (when installed), and as
# C++ with the C++ compiler.
# Usage: header_test.sh SOURCE_DIR WORK_DIR CC CXX
set -eu
src=$1 work=$2 cc=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
printf '#include "tembra/c/tembra.h"\nint main(void) { return tembra_version(0, 0, 0) == 0; }\n' \
  > "$work/use.c"
cp "$work/use.c" "$work/use.cc"
flags="-Wall -Wextra -pedantic -Werror -I$src -c"
ran=0
for c in "$cc" gcc clang clang-16; do
  command -v "$c" >/dev/null 2>&1 || continue
  # shellcheck disable=SC2086
  "$c" -std=c99 $flags -o "$work/use-$ran.o" "$work/use.c"
  echo "C99 with $c: clean"
  ran=$((ran + 1))
done
for std in c++11 c++23; do
  # shellcheck disable=SC2086
  "$cxx" -std=$std $flags -o "$work/use-cxx.o" "$work/use.cc"
  echo "$std with $cxx: clean"
done
for c in clang++ clang++-16; do
  command -v "$c" >/dev/null 2>&1 || continue
  # shellcheck disable=SC2086
  "$c" -std=c++11 $flags -o "$work/use-clangxx.o" "$work/use.cc"
  echo "c++11 with $c: clean"
done
test "$ran" -ge 1
