#!/usr/bin/env bash
# Installs the tools the benchmarks compare against (Info-ZIP unzip, bsdtar; nginx-light, aria2 and curl for the
# download and package benchmarks, GNU time for their measurements) and builds the benchmarks. nginx's own
# service is kept from starting: the download and package benchmarks run a private nginx of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in unzip libarchive-tools nginx-light aria2 curl time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$made_policy" ] || $sudo rm -f "$policy"
  [ "${status:-0}" -eq 0 ] || exit "$status"
fi
cmake -S . -B build -G Ninja -DINSTALLER_BUILD_BENCH=ON
cmake --build build -j3 --target unzip_bench zip_limit_bench log_bench dle_get dle_front pdm_bench
# The install benchmarks exist in builds that have the end-to-end runs; they need the whole installer built.
if cmake --build build --target help | grep -q '^silent_install_bench:'; then
  cmake --build build -j3 --target silent_install_bench interactive_install_bench
fi
