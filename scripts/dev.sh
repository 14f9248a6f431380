#!/usr/bin/env bash
# The set-up commands of the README:
#   scripts/dev.sh run          install the packages, build, start the local services, attach the installer's
#                               image as the user and run the installer from it against them (LOCAL)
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
    # Interactive: local-services on the LOCAL port with the build's certificate and payload (stopped by its pid
    # on exit), the installer's image (a copy the clean-up may delete) attached as the user, and the installer run
    # from the mount point. pkexec asks for the administrator's password when the elevated copy starts.
    run_dir="$build_dir/e2e/dev-run"
    mkdir -p "$run_dir"
    : > "$run_dir/local-services.out"
    "$build_dir/tools/local-services/local-services" --tls-cert "$build_dir/local-ca/server.pem" \
      --tls-key "$build_dir/local-ca/server.key" --payload "$build_dir/payload" --log "$run_dir/local-services.log" \
      > "$run_dir/local-services.out" &
    services_pid=$!
    trap 'kill "$services_pid" 2>/dev/null || true; wait "$services_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 100); do
      grep -q '^https://' "$run_dir/local-services.out" && break
      kill -0 "$services_pid" 2>/dev/null || { echo "local-services did not start" >&2; exit 1; }
      sleep 0.2
    done
    downloads="${XDG_DOWNLOAD_DIR:-$HOME/Downloads}"
    mkdir -p "$downloads"
    image="$downloads/Lumera Demo.dmg"
    cp "$build_dir/e2e/Lumera Demo.dmg" "$image"
    mount_point="${XDG_RUNTIME_DIR:-$run_dir}/lumera-dev/Lumera Demo"
    mkdir -p "$(dirname "$mount_point")"
    diskimage="$build_dir/Install.app/Contents/MacOS/diskimage"
    "$diskimage" detach "$mount_point" -quiet 2>/dev/null || true
    "$diskimage" attach "$image" -nobrowse -readonly -mountpoint "$mount_point"
    status=0
    "$mount_point/Install.app/Contents/MacOS/Install" --environment=LOCAL "$@" || status=$?
    exit "$status"
    ;;
  test)
    # Interactive tests need a display; xvfb-run gives the whole run one private X server. The run ends with the
    # list of tests that skipped and why.
    scripts_dir="$PWD/scripts"
    cd "$build_dir"
    status=0
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
      ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@" || status=$?
    python3 "$scripts_dir/list_skipped_tests.py" Testing/Temporary/LastTest.log
    exit "$status"
    ;;
  *)
    echo "usage: scripts/dev.sh run [silent]|test [args...]" >&2
    exit 2
    ;;
esac
