#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the installer need. Safe to run again.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the system links
  zlib1g-dev libminizip-dev liblzma-dev libisal-dev libarchive-dev libcrypto++-dev libssl-dev libjsoncpp-dev
  libsqlite3-dev libxml2-dev libcurl4-openssl-dev libproxy-dev libsystemd-dev uuid-dev libbrotli-dev libzstd-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libjavascriptcoregtk-4.1-dev libegl-dev libgles-dev libxcb1-dev
  libegl-mesa0 libgl1-mesa-dri
  # test peers and tools: loopback HTTP server, display server, archive and certificate tools
  libcpp-httplib-dev xvfb xauth openssl unzip libarchive-tools attr
  # the launcher progress tests run a private session bus; the install-location tests make a FAT image
  dbus-daemon dosfstools
  # the end-to-end runs trace the sockets the installer opens
  strace
  # a development run as a user starts the installer's elevated copy through the elevation tool, and waits for
  # the installer's clean-up copy
  pkexec procps
  # the end-to-end runs of the real elevation tool ask a polkitd of their own on a system bus of their own, and
  # wait for it there (gdbus)
  polkitd libglib2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null 2>&1; then
    echo "scripts/install-deps.sh: these packages are missing: ${missing[*]}; installing them needs root, and sudo" \
      "is not installed: run 'bash scripts/install-deps.sh' as root (or install sudo and allow $(id -un) to use" \
      "it), then run this again." >&2
    exit 1
  fi
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
