#!/usr/bin/env bash
# The set-up commands of the README:
#   scripts/dev.sh run          install the packages, build, start the local services, attach the installer's
#                               image as the user where a desktop's automounter would (/media/<user>/; below
#                               build/e2e/dev-run/ when that needs root that is not at hand) and run the
#                               installer from it against them (LOCAL)
#   scripts/dev.sh run silent   the same, then the ESD layout's installer silently as root (sudo when not root):
#                               offline, from build/esd/; also what `run` does when there is no display
#   scripts/dev.sh test         install the packages, build and run every test
# Extra arguments after the mode go to the installer (run) or to ctest (test).
# BUILD_DIR names the build folder (build/); DEV_SKIP_BUILD=1 uses it as it is, without installing the packages
# or building (the end-to-end run of `dev.sh run` does so).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
shift || true
build_dir=${BUILD_DIR:-build}

if [ "${DEV_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  if [ "$mode" = test ]; then
    # Which folder may include which (scripts/layers.txt): a forbidden include fails before anything is built.
    python3 scripts/check_layers.py
  fi
  cmake -S . -B "$build_dir" -G Ninja ${CMAKE_ARGS:-}
  cmake --build "$build_dir" -j "$(nproc)"
fi

have_sudo() { command -v sudo > /dev/null 2>&1; }

# Says that `what` ($1) needs root, which this user cannot have here without sudo, and what to do; ends the script.
needs_root() {
  echo "scripts/dev.sh: $1 needs root, and sudo is not installed: run it as root, or have sudo installed" \
    "(as root: apt-get install sudo) and $(id -un) allowed to use it." >&2
  exit 1
}

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif have_sudo; then
    sudo "$@"
  else
    needs_root "$1"
  fi
}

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
      # No service is started; the analytics services cannot be reached (one warning in the log).
      esd_install="$build_dir/esd/Install.app/Contents/MacOS/Install"
      if [ "$(id -u)" -eq 0 ]; then
        exec "$esd_install" --mode=silent "$@"
      fi
      have_sudo || needs_root "the silent run (also what \`run\` does without a display)"
      exec sudo "$esd_install" --mode=silent "$@"
    fi
    # Interactive: local-services on the LOCAL port with the build's certificate and payload (stopped by its pid
    # on exit), the installer's image (a copy the clean-up may delete) attached where a desktop's automounter
    # would, and the installer run from the mount point. pkexec asks for the administrator's password when the
    # elevated copy starts.
    run_dir="$build_dir/e2e/dev-run"
    mkdir -p "$run_dir"
    diskimage="$build_dir/Install.app/Contents/MacOS/diskimage"
    user=$(id -un)
    volumes="/media/$user"
    mount_point="$volumes/Lumera Demo"
    downloads="${XDG_DOWNLOAD_DIR:-$HOME/Downloads}"
    image="$downloads/Lumera Demo.dmg"
    # The image is attached by the tool as the user where the user may make the mount point; in a folder of the
    # automounter's that only root may change, by the tool as root.
    attach_as=()
    services_pid=
    installer_pid=

    # Detaches every attachment of the user's copy of the image (and the mount point in use), as whoever made it.
    detach_image() {
      local resolved
      resolved=$(realpath -m "$image")
      local line current=
      while IFS= read -r line; do
        case "$line" in
          "image-path : "*) current=${line#image-path : } ;;
          $'\t'*)
            if [ "$current" = "$resolved" ]; then
              local attached=${line#$'\t'}
              attached=${attached%%$'\t'*}
              "${attach_as[@]}" "$diskimage" detach "$attached" -quiet 2>/dev/null || true
            fi
            ;;
        esac
      done < <("${attach_as[@]}" "$diskimage" info 2>/dev/null || true)
      "${attach_as[@]}" "$diskimage" detach "$mount_point" -quiet 2>/dev/null || true
    }
    # On the way out: the services stop; the image and its copy go. After a successful install the installer's
    # clean-up copy detaches and deletes them once the installer has ended; what it left (or what a failed run
    # left) goes here.
    finish() {
      if [ -n "$services_pid" ]; then
        kill "$services_pid" 2>/dev/null || true
        wait "$services_pid" 2>/dev/null || true
      fi
      if [ -n "$installer_pid" ]; then
        for _ in $(seq 300); do
          pgrep -f -- "--parentPID=$installer_pid( |\$)" > /dev/null || break
          sleep 0.2
        done
      fi
      detach_image
      rm -f "$image"
    }
    trap finish EXIT

    # Root makes the user's folder of the automounter when it is missing. Where using that folder would need root
    # that is not at hand (a user without it, or with a folder of root's and no sudo), the image goes below the run's
    # folder instead: the installer finds its image wherever the tool attached it (the tool's record names it).
    if [ ! -d "$volumes" ] && [ "$(id -u)" -eq 0 ]; then
      install -d -m 0700 -o "$user" -g "$(id -gn)" "$volumes"
    fi
    unusable=
    if [ ! -d "$volumes" ]; then
      unusable="$volumes does not exist and only root may make it"
    elif [ ! -w "$volumes" ] || [ ! -x "$volumes" ]; then
      if have_sudo; then
        attach_as=(as_root)
      else
        unusable="$volumes is root's and sudo is not installed"
      fi
    fi
    if [ -n "$unusable" ]; then
      mount_point="$(realpath -m "$run_dir")/Lumera Demo"
      echo "scripts/dev.sh: $unusable: the installer's image is attached at $mount_point instead." >&2
    fi

    : > "$run_dir/local-services.out"
    "$build_dir/tools/local-services/local-services" --fixtures testsupport/data/local-services \
      --identity-services "$build_dir/services/identity_services.xml" --tls-cert "$build_dir/local-ca/server.pem" \
      --tls-key "$build_dir/local-ca/server.key" --payload "$build_dir/payload" --log "$run_dir/local-services.log" \
      > "$run_dir/local-services.out" &
    services_pid=$!
    for _ in $(seq 100); do
      grep -q '^https://' "$run_dir/local-services.out" && break
      kill -0 "$services_pid" 2>/dev/null || { echo "local-services did not start" >&2; exit 1; }
      sleep 0.2
    done
    mkdir -p "$downloads"
    detach_image
    cp "$build_dir/e2e/Lumera Demo.dmg" "$image"
    "${attach_as[@]}" "$diskimage" attach "$image" -nobrowse -readonly -mountpoint "$mount_point"
    # In the foreground (Ctrl-C reaches it); its process id names its clean-up copy's parent.
    status=0
    rm -f "$run_dir/installer.pid"
    (
      echo "$BASHPID" > "$run_dir/installer.pid"
      exec "$mount_point/Install.app/Contents/MacOS/Install" --environment=LOCAL "$@"
    ) || status=$?
    installer_pid=$(cat "$run_dir/installer.pid" 2>/dev/null || true)
    exit "$status"
    ;;
  test)
    # Interactive tests need a display; xvfb-run gives the whole run one private X server. The run ends with the
    # list of tests that skipped and why.
    scripts_dir="$PWD/scripts"
    cd "$build_dir"
    # Xvfb has no GPU, so WebKit's compositing would run on Mesa's software GL, whose painting threads crash the
    # web process now and then on a loaded machine: the test run's web views paint without it.
    export WEBKIT_DISABLE_COMPOSITING_MODE=1
    # Every test process has a System V IPC namespace of its own (testsupport/private_ipc.h), where the X server's
    # shared-memory images cannot reach it: the server offers none, and its clients send images over the socket.
    status=0
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -extension MIT-SHM" \
      ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@" || status=$?
    python3 "$scripts_dir/list_skipped_tests.py" Testing/Temporary/LastTest.log
    exit "$status"
    ;;
  *)
    echo "usage: scripts/dev.sh run [silent]|test [args...]" >&2
    exit 2
    ;;
esac
