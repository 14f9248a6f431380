#!/usr/bin/env bash
# The two set-up commands of the README:
#   scripts/dev.sh run    install the packages, build, lay out the installer bundle and run the installer
#   scripts/dev.sh test   install the packages, build and run every test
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
    exec "$build_dir/Install.app/Contents/MacOS/Install" "$@"
    ;;
  test)
    # Interactive tests need a display; xvfb-run gives the whole run one private X server.
    cd "$build_dir"
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
      ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
    ;;
  *)
    echo "usage: scripts/dev.sh run|test [args...]" >&2
    exit 2
    ;;
esac
