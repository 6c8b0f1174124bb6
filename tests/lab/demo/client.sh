#!/usr/bin/env bash
# The client namespace's half of the demo: a private session bus with its own keyring, the real
# pellora against the lab's fake backend, and (without a display of one's own) xdotool at the window.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
work="$DEMO_WORK"
shots="$DEMO_SHOTS"
mkdir -p "$HOME" "$XDG_DATA_HOME"
# The instance socket lives in the session's runtime directory, as a login gives one.
export XDG_RUNTIME_DIR="$work/run"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"

app_lab_keyring demo-keyring-password "$work/client.key"

log="$work/pellora.log"
: >"$log"
SPDLOG_LEVEL=info,pellora_client_lib::shell=debug "$DEMO_PELLORA" >"$log" 2>&1 &
pellora_pid=$!

step() { echo "demo: $*"; }
fail() { echo "demo: FAILED: $*" >&2; tail -n 30 "$log" >&2; kill "$pellora_pid" 2>/dev/null || true; exit 1; }
wait_log() {  # PATTERN WHAT [SECONDS]
    local _
    for _ in $(seq 1 $(( ${3:-30} * 10 ))); do
        grep -q -- "$1" "$log" && return 0
        kill -0 "$pellora_pid" 2>/dev/null || fail "pellora ended while waiting for $2"
        sleep 0.1
    done
    fail "no $2"
}
shot() { sleep "${2:-2}"; "$DEMO_SCREENSHOT" "$shots/$1.png" && step "screenshot $shots/$1.png"; }

wait_log "command=get_auth_state" "start-up"

if [[ "${DEMO_INTERACTIVE:-0}" == 1 ]]; then
    step "the window is open: sign in as demo@pellora.test / demo-password, pick a relay, connect."
    step "from this namespace the lab's internet host is 203.0.113.2; quit from the tray or close the window to end."
    wait "$pellora_pid" || true
    exit 0
fi

window="$(xdotool search --sync --onlyvisible --name '^Pellora$' | head -n 1)"
eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT
# No window manager on Xvfb: the keyboard goes where the focus is put.
xdotool windowfocus --sync "$window"
# Each click moves the pointer off the window afterwards, so no tooltip sits in a screenshot.
click() { xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1; sleep 0.3; xdotool mousemove 0 0; }
shot sign-in 3

step "signing in through the window"
# Typed keys reach the page a little after xdotool returns; a pause keeps them in their field.
click 233 274; xdotool type --delay 30 "demo@pellora.test"; sleep 1
click 233 351; xdotool type --delay 30 "demo-password"; sleep 1
xdotool key Return
wait_log "command=login" "sign-in request"
wait_log "command=fetch_servers" "relay list after sign-in"
routes_before="$(ip route show)"

step "connecting through the window"
click 750 212
wait_log "command=connect" "connect request"
reached=0
for _ in $(seq 30); do
    if ping -c 1 -W 1 203.0.113.2 >/dev/null 2>&1; then reached=1; break; fi
    sleep 1
done
[[ "$reached" == 1 ]] || fail "the internet host is not reachable through the tunnel"
ip route show | grep -q pellora0 || fail "no route through pellora0 while connected"
ping -c 3 -W 2 203.0.113.2 >/dev/null || fail "pings to the internet host were lost"
step "connected: pings from the client namespace reach the internet host (203.0.113.2) through pellora0"
shot connected 3

step "opening the server list"
click 34 117
shot servers 3

# How the session ends (DEMO_END): quit as the user would, or lose the window process, its display or
# the session; the root core must restore everything each time.
core_pid="$(ps -o pid=,comm= --ppid "$pellora_pid" | awk '$2 == "pellora-core" {print $1}')"
[[ -n "$core_pid" ]] || fail "no pellora-core below the window process"
case "${DEMO_END:-quit}" in
quit)
    step "quitting (orderly shutdown: tunnel down, routes and DNS restored)"
    kill -TERM "$pellora_pid" ;;
kill-window)
    step "killing the window process (SIGKILL)"
    kill -KILL "$pellora_pid" ;;
kill-display)
    step "killing the X server"
    kill -TERM "$(tr -d ' ' <"/tmp/.X${DISPLAY#*:}-lock")" ;;
hangup)
    step "hanging up the session (SIGHUP to both processes)"
    kill -HUP "$pellora_pid" "$core_pid" ;;
*) fail "unknown DEMO_END ${DEMO_END}" ;;
esac
status=0
wait "$pellora_pid" || status=$?
if [[ "${DEMO_END:-quit}" == quit ]]; then
    [[ "$status" == 0 ]] || fail "pellora ended with status $status"
fi
for _ in $(seq 200); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$core_pid" 2>/dev/null && fail "the core is still running"
[[ "$(ip route show)" == "$routes_before" ]] || fail "routes not restored: $(ip route show)"
[[ "$(cat /etc/resolv.conf)" == "$DEMO_ORIGINAL_RESOLV" ]] || fail "resolv.conf not restored: $(cat /etc/resolv.conf)"
ip link show pellora0 >/dev/null 2>&1 && fail "pellora0 still exists"
grep -q "Session terminated in database" "$log" || fail "the backend session was not ended"
step "routes, resolv.conf and pellora0 are as before the connection; the backend session is ended"
: >"$work/client-done"
