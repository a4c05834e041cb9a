#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libfmt-dev libssl-dev openssl
          libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev librocksdb-dev lmdb-utils
          hyperfine gnuplot-nox
          libidn2-dev libunistring-dev
          libcli11-dev nlohmann-json3-dev
          lego pebble python3 iproute2 util-linux curl ca-certificates
          clang-16 libfuzzer-16-dev libclang-rt-16-dev
          python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-pytest
          python3-lmdb)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
