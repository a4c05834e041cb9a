#!/bin/sh
# The engine's own members of the public classes are out of a user's reach: a
# program calling one of them does not compile, while the same program over
# the public members does.
# Usage: internals_test.sh SOURCE_DIR WORK_DIR CXX
set -eu
src=$1 work=$2 cxx=$3
rm -rf "$work"
mkdir -p "$work"

compile() {
  printf '%s\n' '#include "tembra/bucket.h"' '#include "tembra/cursor.h"' \
    '#include "tembra/db.h"' '#include "tembra/tx.h"' \
    'void use(tembra::DB& db, tembra::Tx& tx, tembra::Bucket& b, tembra::Cursor& c) {' \
    '  (void)db; (void)tx; (void)b; (void)c;' "  $1;" '}' >"$work/use.cc"
  "$cxx" -std=c++23 -fsyntax-only -I"$src" "$work/use.cc" >"$work/out.txt" 2>&1
}

# The public walk compiles.
if ! compile 'c.Seek("k"); c.First(); (void)b.Get("k"); (void)tx.ID(); (void)db.Path(); (void)b.RootPage(); (void)db.Fd(); (void)db.MappedRange(); db.NoSync = true'; then
  cat "$work/out.txt"; echo "the public members do not compile"; exit 1
fi

status=0
while read -r call; do
  [ -n "$call" ] || continue
  if compile "$call"; then
    echo "compiles, but must not: $call"; status=1
  elif ! grep -q 'private' "$work/out.txt"; then
    cat "$work/out.txt"; echo "fails for another reason than access: $call"; status=1
  fi
done <<'CALLS'
c.seek("k")
c.first()
(void)c.stack.size()
(void)c.bucket
(void)b.spill()
b.rebalance()
(void)b.InBucket
(void)b.tx
(void)b.pageNode(0)
(void)tx.page(0)
tx.rollback()
(void)tx.db
(void)tx.meta
(void)db.meta()
(void)db.page(0)
(void)db.datasz
(void)db.freelist
CALLS
exit $status
