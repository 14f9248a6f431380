#!/usr/bin/env bash
# The set-up commands of the README:
#   scripts/dev.sh run          install the packages, build, lay out the installer bundle and run the installer
#   scripts/dev.sh run silent   the same, then the ESD layout's installer silently as root (sudo when not root):
#                               offline, from build/esd/; also what `run` does when there is no display
#   scripts/dev.sh test         install the packages, build and run every test
# Extra arguments after the mode go to the installer (run) or to ctest (test).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
shift || true
build_dir=${BUILD_DIR:-build}

bash scripts/install-deps.sh
if [ "$mode" = test ]; then
  # Which folder may include which (scripts/layers.txt): a forbidden include fails before anything is built.
  python3 scripts/check_layers.py
fi
cmake -S . -B "$build_dir" -G Ninja ${CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)"

case "$mode" in
  run)
    silent=false
    if [ "${1:-}" = silent ]; then
      silent=true
      shift
    fi
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      silent=true
    fi
    if [ "$silent" = true ]; then
      # The embedded default: the bundle of the installer's own media installs the media's packages, as root.
      # No service is started; the analytics posts fail and are logged.
      esd_install="$build_dir/esd/Install.app/Contents/MacOS/Install"
      if [ "$(id -u)" -eq 0 ]; then
        exec "$esd_install" --mode=silent "$@"
      fi
      exec sudo "$esd_install" --mode=silent "$@"
    fi
    exec "$build_dir/Install.app/Contents/MacOS/Install" "$@"
    ;;
  test)
    # Interactive tests need a display; xvfb-run gives the whole run one private X server.
    cd "$build_dir"
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
      ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
    ;;
  *)
    echo "usage: scripts/dev.sh run [silent]|test [args...]" >&2
    exit 2
    ;;
esac
