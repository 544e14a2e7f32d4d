#!/usr/bin/env bash
# Reads Kalvenor's window from outside the process, as a screen reader would: a private session
# bus, the accessibility bus and registry (at-spi2-core), a private Xvfb display, the window, and
# an AT-SPI client (scripts/a11y_read_log.py) that reads the log's lines and the fields' names,
# checks what a new line announces, fills the log by pressing "Trennen" and times reading it all.
#   scripts/a11y-check.sh [build-dir] [lines to add]      (defaults: build, 10000)
# Needs the --x11 packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/xvfb_window.sh
build=${1:-build}
fill=${2:-10000}

if [[ ! -x $build/ui/kalvenor ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target kalvenor
fi

runtime=$(mktemp -d)
chmod 700 "$runtime"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$runtime"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$runtime HOME=$runtime

# A session bus of our own, so that nothing of the desktop's (if any) is touched.
dbus-daemon --session --nofork --print-address=3 --print-pid=4 3>"$runtime/bus" 4>"$runtime/bus.pid" &
pids+=($!)
for _ in $(seq 50); do
    [[ -s $runtime/bus ]] && break
    sleep 0.1
done
[[ -s $runtime/bus ]] || { echo "the session bus did not start" >&2; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$runtime/bus")
export DBUS_SESSION_BUS_ADDRESS

# The accessibility bus; the registry on it starts when first asked for.
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 &
pids+=($!)
up=
for _ in $(seq 50); do
    if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
        >/dev/null 2>&1; then
        up=1
        break
    fi
    sleep 0.1
done
[[ -n $up ]] || { echo "the accessibility bus did not start" >&2; exit 1; }

free_display
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp &
pids+=($!)
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
wait_for_display

# The shipped program, unchanged; Qt publishes its tree when the accessibility bus says a
# client may listen, and always with this variable.
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$build/ui/kalvenor" &
pids+=($!)
wait_for_window

/usr/bin/python3 scripts/a11y_read_log.py "$window" "$fill"
