# Sourced by the scripts that drive the window on a private Xvfb display (needs the --x11
# packages of scripts/install-deps.sh).

# Sets display to a display number nobody uses yet.
free_display() {
    display=99
    while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do
        display=$((display + 1))
    done
}

# Returns once the X server on $DISPLAY answers; ends the script when it has not after 15 s.
wait_for_display() {
    local _
    for _ in $(seq 150); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "Xvfb did not start" >&2
    exit 1
}

# Sets window to the main window's id once it shows (10 s at most, else ends the script) and
# makes it the active window.
wait_for_window() {
    local _
    window=
    for _ in $(seq 100); do
        window=$(xdotool search --name '^Kalvenor$' 2>/dev/null | head -1 || true)
        [[ -n $window ]] && break
        sleep 0.1
    done
    [[ -n $window ]] || { echo "the window did not appear" >&2; exit 1; }
    # Bare Xvfb has no window manager: the window has to be made active by hand.
    xdotool windowactivate "$window" 2>/dev/null || xdotool windowfocus "$window" || true
    sleep 1
}
