# shellcheck shell=bash
# Driving the real window on Xvfb as a user would: xdotool clicks and keys at window coordinates, and
# the core's log lines as the sign that a request arrived. Set before use:
#   driver_name     the prefix of every line ("demo")
#   log             pellora's log file;  pellora_pid  its process
#   shots           where screenshots go; screenshot_program  pellora-x-screenshot
#   driver_extra_logs  (optional) further files whose tail a failure shows
#
#   step TEXT...                 one line of progress
#   fail TEXT...                 the failure with the log's tail; stops pellora; exit 1
#   wait_log PATTERN WHAT [SECONDS [FILE]]
#                                until PATTERN is in FILE (pellora's log by default), else fail
#   window_find                  the window, focused; sets window X Y WIDTH HEIGHT
#   window_resize WIDTH HEIGHT   the window at that size in the screen's top left corner
#   click X Y                    a click at window coordinates; the pointer leaves the window after
#   click_until_logged X Y PATTERN WHAT
#                                click until PATTERN is in pellora's log, three times at most, else fail
#   shot NAME [PAUSE]            a screenshot after PAUSE seconds (2)
#   window_quit                  SIGTERM to pellora, then window_ended_cleanly
#   window_ended_cleanly         waits for pellora (asked to end by the caller) and fails unless it
#                                ended with status 0 and without leaving pellora0 behind

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

step() { echo "$driver_name: $*"; }

fail() {
    echo "$driver_name: FAILED: $*" >&2
    tail -n 30 "$log" >&2
    local extra
    for extra in ${driver_extra_logs:-}; do
        [[ -s "$extra" ]] && { echo "--- $extra:" >&2; tail -n 10 "$extra" >&2; }
    done
    kill "$pellora_pid" 2>/dev/null || true
    exit 1
}

# The client session's own directories, the runtime directory included (the single-instance socket
# of another Pellora on this machine must not be ours), and its unlocked keyring.
window_session() {  # <keyring password> <keyring key file>
    mkdir -p "$HOME" "$XDG_DATA_HOME"
    export XDG_RUNTIME_DIR="$work/run"
    mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
    app_lab_keyring "$1" "$2"
}

# Starts pellora in the background with the log the driver reads; sets log and pellora_pid.
window_start() {  # <pellora>
    log="$work/pellora.log"
    : >"$log"
    SPDLOG_LEVEL=info,pellora_client_lib::shell=debug "$1" >"$log" 2>&1 &
    pellora_pid=$!
}

wait_log() {
    local _
    for _ in $(seq 1 $(( ${3:-30} * 10 ))); do
        grep -q -- "$1" "${4:-$log}" && return 0
        kill -0 "$pellora_pid" 2>/dev/null || fail "pellora ended while waiting for $2"
        sleep 0.1
    done
    fail "no $2"
}

window_find() {
    window="$(xdotool search --sync --onlyvisible --name '^Pellora$' | head -n 1)"
    eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT
    # No window manager on Xvfb: the keyboard goes where the focus is put.
    xdotool windowfocus --sync "$window"
}

# The screen is only as large as the largest window: a resized window moves to the corner to stay whole.
# The window found first is kept and its geometry polled: xdotool's own waits (--sync) here now and
# then ended in an X error (BadWindow) for that very window.
window_resize() {
    local _
    xdotool windowmove "$window" 0 0 windowsize "$window" "$1" "$2"
    for _ in $(seq 50); do
        eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT
        [[ "$X,$Y,$WIDTH,$HEIGHT" == "0,0,$1,$2" ]] && break
        sleep 0.1
    done
    [[ "$WIDTH" == "$1" && "$HEIGHT" == "$2" ]] || fail "the window is ${WIDTH}x$HEIGHT, not $1x$2"
    xdotool windowfocus "$window"
    sleep 0.5
}

# Moving the pointer off the window afterwards keeps tooltips out of screenshots.
click() { xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1; sleep 0.3; xdotool mousemove 0 0; }

# A click that lands before the busy page has laid out its target does nothing: click again while the
# request it should send has not arrived.
click_until_logged() {  # <x> <y> <pattern> <what>
    local _ attempt
    for attempt in 1 2 3; do
        click "$1" "$2"
        for _ in $(seq 50); do
            grep -q -- "$3" "$log" && return 0
            kill -0 "$pellora_pid" 2>/dev/null || fail "pellora ended while waiting for $4"
            sleep 0.1
        done
        step "no $4 after click $attempt"
    done
    fail "no $4"
}

# A click that the busy page takes late sends the typing to the wrong field: on the sign-in screen,
# type again into cleared fields until the relay list is asked for, three times at most.
sign_in() {  # <email> <password>
    local _ attempt
    for attempt in 1 2 3; do
        click 233 274; xdotool key ctrl+a BackSpace; xdotool type --delay 30 "$1"; sleep 1
        click 233 351; xdotool key ctrl+a BackSpace; xdotool type --delay 30 "$2"; sleep 1
        xdotool key Return
        for _ in $(seq 100); do
            grep -q "command=fetch_servers" "$log" && return 0
            sleep 0.1
        done
    done
    wait_log "command=fetch_servers" "relay list after sign-in"
}

shot() { sleep "${2:-2}"; "$screenshot_program" "$shots/$1.png" && step "screenshot $shots/$1.png"; }

window_quit() {
    step "quitting"
    kill -TERM "$pellora_pid"
    window_ended_cleanly
}

window_ended_cleanly() {
    local status=0
    wait "$pellora_pid" || status=$?
    [[ "$status" == 0 ]] || fail "pellora ended with status $status"
    ip link show pellora0 >/dev/null 2>&1 && fail "pellora0 still exists after the orderly shutdown"
    return 0
}
