#!/bin/sh
# Checks the dynamic symbols the shared library defines: every function of the
# C headers is there, and nothing but the C interface and the C++ public API
# (no internal unit, free-page list, node, page or standard-library code).
# Usage: exports_test.sh LIBRARY C_HEADER...
set -eu
lib=$1
shift
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
demangled=$(printf '%s\n' "$syms" | c++filt)

# Every C function declared is exported.
missing=0
for f in $(sed -n 's/^TEMBRA_API [^(]*[ *]\(tembra_[a-z_0-9]*\)(.*/\1/p' "$@"); do
  if ! printf '%s\n' "$syms" | grep -qx "$f"; then
    echo "not exported: $f"; missing=1
  fi
done

# Nothing else: C names are tembra_*, C++ names are the public API's.
bad=$(printf '%s\n' "$demangled" | grep -v -e '^tembra_[a-z_0-9]*$' -e '^TEMBRA_0$' \
  -e '^tembra::\(DB\|Tx\|Bucket\|Cursor\|WalkGuard\|TxStats\|Stats\|BucketStats\|Options\|Logger\|Writer\|FdWriter\|OstreamWriter\|KVStringer\|File\|panicked\)::' \
  -e '^tembra::errors::' -e '^tembra::Err[A-Za-z]*$' -e '^tembra::DefaultOptions$' \
  -e '^tembra::\(OptionsString\|Compact\|CompactFile\|Salvage\|HexKVStringer\|WithKVStringer\|WithPageId\|WithPagesReached\|WithAllDamage\|IsPanicked\|OpenOsFile\|ErrnoError\|getDiscardLogger\)\(\[abi:cxx11\]\)\{0,1\}(' \
  -e '^\(typeinfo\|typeinfo name\|vtable\) for tembra::\(errors::FatalError\|Logger\|Writer\|FdWriter\|OstreamWriter\|KVStringer\|File\)$' \
  || true)
# Lower-case members of the public classes are the engine's own (private).
internal=$(printf '%s\n' "$demangled" | grep -e 'freelist' -e 'tembra::node' -e 'tembra::common::' \
  -e 'tembra::internal' -e '^std::' -e '^fmt::' \
  -e '^tembra::\(DB\|Tx\|Bucket\|Cursor\|TxStats\)::[a-z]' | grep -v '::operator' || true)
status=0
if [ -n "$bad" ]; then echo "exported beyond the API:"; echo "$bad"; status=1; fi
if [ -n "$internal" ]; then echo "internal symbols exported:"; echo "$internal"; status=1; fi
[ "$missing" -eq 0 ] || status=1
n=$(printf '%s\n' "$syms" | wc -l)
echo "$n symbols exported"
exit $status
