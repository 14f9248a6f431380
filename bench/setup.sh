#!/usr/bin/env bash
# Installs the tools the benchmarks compare against (Info-ZIP unzip, bsdtar) and builds the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
for p in unzip libarchive-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || \
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$p"
done
cmake -S . -B build -G Ninja -DINSTALLER_BUILD_BENCH=ON
cmake --build build -j3 --target unzip_bench log_bench
