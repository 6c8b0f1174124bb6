#!/usr/bin/env bash
# The client namespace's half of desktop-window.sh: the real pellora on a private session bus with a
# tray host, a notification server and a geolocation service of the test's own, driven by xdotool.
set -euo pipefail
lib="$(dirname "${BASH_SOURCE[0]}")/../lib"
source "$lib/app-lab.sh"
source "$lib/window-driver.sh"
work="$DESKTOP_WORK"
shots="$DESKTOP_SHOTS"
window_session desktop-keyring-password "$work/client.key"
driver_name=desktop-window screenshot_program="$DESKTOP_SCREENSHOT"
notices="$work/notifications.log" item="$work/tray-item"
: >"$notices"
driver_extra_logs="$notices"
autostart="$HOME/.config/autostart/org.pellora.client.desktop"

# Both services end with this script: left running they would hold the test's output open.
helpers=()
trap 'kill "${helpers[@]}" 2>/dev/null || true' EXIT
/usr/bin/python3 "$lib/geolocation_service.py" "$work/geolocation.port" &
helpers+=($!)
for _ in $(seq 50); do [[ -s "$work/geolocation.port" ]] && break; sleep 0.1; done
export PELLORA_GEOLOCATION_URL="http://127.0.0.1:$(cat "$work/geolocation.port")"
/usr/bin/python3 "$lib/desktop_host.py" serve "$notices" "$item" >"$work/desktop-host.log" 2>&1 &
helpers+=($!)
for _ in $(seq 50); do grep -q ready "$work/desktop-host.log" && break; sleep 0.1; done
grep -q ready "$work/desktop-host.log" || { echo "desktop-window: the desktop host did not start" >&2; exit 1; }

tray() { /usr/bin/python3 "$lib/desktop_host.py" click "$item" "$1" || fail "tray item $1"; }
visible() { xdotool search --onlyvisible --name '^Pellora$' >/dev/null 2>&1; }
notice() {  # <summary> <body>
    local _
    for _ in $(seq 100); do
        grep -qF "\"summary\": \"$1\", \"body\": \"$2\"" "$notices" && return 0
        sleep 0.1
    done
    fail "no notification \"$1: $2\""
}
reach_internet_host() {
    local _
    for _ in $(seq 30); do ping -c 1 -W 1 203.0.113.2 >/dev/null 2>&1 && return 0; sleep 1; done
    fail "the internet host is not reachable through the tunnel"
}
wait_disconnected() {
    local _
    for _ in $(seq 100); do ip link show pellora0 >/dev/null 2>&1 || return 0; sleep 0.1; done
    fail "pellora0 is still up after the disconnect"
}

step "first launch"
window_start "$DESKTOP_PELLORA"
wait_log "command=get_auth_state" "start-up"
for _ in $(seq 100); do [[ -s "$item" ]] && break; sleep 0.1; done
[[ -s "$item" ]] || fail "the tray icon never registered with the tray host"
window_find
sleep 3
sign_in "desktop@pellora.test" "desktop-password"

step "connect on Auto"
sleep 2
click_until_logged 750 212 "command=connect" "connect request"
reach_internet_host
notice "Connected" "Pellora is connected to Frankfurt, DE"
step "connected: the notification names Frankfurt, DE, the relay the backend chose"
shot dashboard-auto-connected 3

step "reconnect to New York"
click 750 212
wait_disconnected
notice "Disconnected" "Pellora is disconnected"
click 34 117
wait_log "command=ping_servers" "the server list"
shot servers-recent-after-first-connect 2
click 238 347  # New York, below the Recent section that now lists Frankfurt
click 34 69
sleep 2
click 750 212
reach_internet_host
notice "Connected" "Pellora is connected to New York, US"
shot dashboard-new-york-route 3
click 34 117
shot servers-connected-new-york 3

step "launch on startup"
click 34 164
sleep 1
click 837 344  # Connection tab: "Auto-connect on launch"
click 276 54   # the System tab
sleep 1
[[ -e "$autostart" ]] && fail "an autostart entry before the switch"
click 837 172  # "Launch on startup"
for _ in $(seq 50); do [[ -e "$autostart" ]] && break; sleep 0.1; done
[[ -e "$autostart" ]] || fail "no autostart entry at $autostart"
grep -qx "Exec=\"$(readlink -f "$DESKTOP_PELLORA")\"" "$autostart" || fail "the autostart entry starts something else: $(cat "$autostart")"
[[ "$(stat -c %u "$autostart")" == "$(id -u)" ]] || fail "the autostart entry is not the desktop user's"
shot settings-system-switches 1
click 837 172
for _ in $(seq 50); do [[ -e "$autostart" ]] || break; sleep 0.1; done
[[ -e "$autostart" ]] && fail "the autostart entry is still there after the switch went off"
step "launch on startup: the entry was written to and removed from $HOME/.config/autostart"

step "minimize to tray"
click 876 16  # the title bar's close control
for _ in $(seq 50); do visible || break; sleep 0.1; done
visible && fail "the window is still shown after the close control"
kill -0 "$pellora_pid" 2>/dev/null || fail "pellora ended on the close control"
ip link show pellora0 >/dev/null 2>&1 || fail "the tunnel went down with the window"
: >"$notices"
tray "Disconnect"
wait_disconnected
notice "Disconnected" "Pellora is disconnected"
step "hidden: pellora runs on, and the tray's Disconnect still reaches the page"
tray "Show Window"
for _ in $(seq 50); do visible && break; sleep 0.1; done
visible || fail "Show Window did not bring the window back"
window_find
shot shown-again 2
click 876 16
for _ in $(seq 50); do visible || break; sleep 0.1; done
visible && fail "the window is still shown after the second close"
"$DESKTOP_PELLORA" >"$work/second-launch.log" 2>&1 || fail "a second launch ended with status $?: $(cat "$work/second-launch.log")"
for _ in $(seq 50); do visible && break; sleep 0.1; done
visible || fail "a second launch did not bring the hidden window back"
step "shown again: by the tray's Show Window, and by a second launch"

step "quit from the tray"
tray "Quit"
window_ended_cleanly

step "second launch: the sign-in comes back and auto-connect connects to the last server"
: >"$notices"
window_start "$DESKTOP_PELLORA"
wait_log "command=get_auth_state" "start-up"
wait_log "command=connect" "the auto-connect" 30
reach_internet_host
notice "Connected" "Pellora is connected to New York, US"
window_find
shot auto-connected-on-launch 3

step "quitting"
kill -TERM "$pellora_pid"
window_ended_cleanly
step "pellora ended cleanly and took pellora0 down"
