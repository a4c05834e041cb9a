#!/bin/sh
# Installs the built engine into a temporary prefix, the Python package into a
# fresh virtual environment over that prefix (as the README says), and runs
# the package's tests with the tembra command and the C++ example beside it.
# Usage: python/test.sh BUILD_DIR WORK_DIR CMAKE TEMBRA_CLI KV_EXAMPLE [SANITIZE]
# Exits 77 (skipped) in sanitizer builds (the interpreter is not instrumented)
# and when Debian's python3-venv, python3-dev or python3-pytest is missing.
set -eu
build=$1 work=$2 cmake=$3 cli=$4 example=$5 sanitize=${6:-}
src=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

if [ -n "$sanitize" ]; then
  echo "sanitizer build: skipped"; exit 77
fi
if ! "$python" -c 'import venv, pytest, sysconfig, os; os.stat(sysconfig.get_paths()["include"] + "/Python.h")' \
    >/dev/null 2>&1; then
  echo "python3-venv, python3-dev or python3-pytest missing: skipped"; exit 77
fi

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" --component tembra >/dev/null
# A copy of the package, so that the build leaves nothing in the source tree.
cp -r "$src" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name tembra.pc)") \
  "$work/venv/bin/pip" install --no-build-isolation --no-index -q "$work/src"
# From the work directory, so that the installed package is the one imported.
cd "$work"
TEMBRA_CLI=$cli TEMBRA_KV_EXAMPLE=$example \
  "$work/venv/bin/python" -X faulthandler -m pytest -q -p no:cacheprovider "$src/tests"
