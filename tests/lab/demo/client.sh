#!/usr/bin/env bash
# The client namespace's half of the demo: a private session bus with its own keyring, the real
# pellora against the lab's fake backend, and (without a display of one's own) xdotool at the window.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window-driver.sh"
work="$DEMO_WORK"
shots="$DEMO_SHOTS"
window_session demo-keyring-password "$work/client.key"

app_lab_filter_list

window_start "$DEMO_PELLORA"
driver_name=demo screenshot_program="$DEMO_SCREENSHOT" driver_extra_logs="${DEMO_PROBE_LOG:-}"

wait_log "command=get_auth_state" "start-up"

if [[ "${DEMO_INTERACTIVE:-0}" == 1 ]]; then
    step "the window is open: sign in as demo@pellora.test / demo-password, pick a relay, connect."
    step "from this namespace the lab's internet host is 203.0.113.2; quit from the tray or close the window to end."
    wait "$pellora_pid" || true
    exit 0
fi

window_find
shot sign-in 3

step "signing in through the window"
# Typed keys reach the page a little after xdotool returns; a pause keeps them in their field.
sign_in "demo@pellora.test" "demo-password"
routes_before="$(ip route show)"
# Before a connection the network widget's figures come from the page's own probes.
wait_log '^192\.168\.77\.2 "GET /generate_204' "the page's connectivity check" 30 "$DEMO_PROBE_LOG"
wait_log '^192\.168\.77\.2 "POST /post' "the page's speed probe" 30 "$DEMO_PROBE_LOG"
step "the page's connectivity check and speed probe reached the lab's services"
shot dashboard 2

step "connecting through the window"
click_until_logged 750 212 "command=connect" "connect request"
reached=0
for _ in $(seq 30); do
    if ping -c 1 -W 1 203.0.113.2 >/dev/null 2>&1; then reached=1; break; fi
    sleep 1
done
[[ "$reached" == 1 ]] || fail "the internet host is not reachable through the tunnel"
ip route show | grep pellora0 >/dev/null || fail "no route through pellora0 while connected"
ping -c 3 -W 2 203.0.113.2 >/dev/null || fail "pings to the internet host were lost"
step "connected: pings from the client namespace reach the internet host (203.0.113.2) through pellora0"
# While connected the widget times the connectivity check through the tunnel and rates the tunnel's
# own counters over two samples.
wait_log '^10\.8\.[0-9.]* "GET /generate_204' "the page's connectivity check through the tunnel" 30 "$DEMO_PROBE_LOG"
step "the page's connectivity check reached the lab's service through the tunnel"
shot connected 7

step "opening the server list"
click_until_logged 34 117 "command=ping_servers" "latency probes of the server list"
shot servers 4

step "switching the ad blocker on: Settings, the Ad Blocker tab, its switch"
listening() { ss -Hltn 'sport = :9898' | grep '127\.0\.0\.1:9898' >/dev/null; }
listening && fail "something listens on 127.0.0.1:9898 before the ad blocker is on"
click 34 164
sleep 1
click 414 53
sleep 1
click 837 172
wait_log "command=enable_adblock" "enable request"
wait_log "Adblock service started" "ad-block start" 20
listening || fail "the ad blocker's proxy does not listen on 127.0.0.1:9898"
# A blocked image is answered by the proxy itself (the lab resolves no such host, so a fetch would
# be a 502): nothing leaves the namespace, and the tab has a count.
blocked="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Sec-Fetch-Dest: image' \
    -x http://127.0.0.1:9898 http://ad.doubleclick.net/banner.gif || true)"
[[ "$blocked" == "200 43" ]] || fail "the proxy did not block an ad image (status and size: $blocked)"
step "the ad blocker is on: its proxy listens on 127.0.0.1:9898 and blocked an ad image"
# The tab reads the statistics when the screen opens.
click 34 117
sleep 1
click 34 164
sleep 1
click 414 53
shot adblock 2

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
# Only the signal the test sent may end the window. A crash of the core shows in the window's status,
# or, once the window is killed, in the kernel log that CI checks.
killed_by=""
[[ "${DEMO_END:-quit}" == kill-window ]] && killed_by=KILL
lab_judge "$status" pellora "$killed_by" || fail "pellora crashed"
for _ in $(seq 200); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$core_pid" 2>/dev/null && fail "the core is still running"
listening && fail "the ad blocker's proxy still listens on 127.0.0.1:9898"
if [[ "${DEMO_END:-quit}" == quit ]]; then
    grep -q "Adblock service stopped" "$log" || fail "quitting did not stop the ad blocker"
fi
[[ "$(ip route show)" == "$routes_before" ]] || fail "routes not restored: $(ip route show)"
[[ "$(cat /etc/resolv.conf)" == "$DEMO_ORIGINAL_RESOLV" ]] || fail "resolv.conf not restored: $(cat /etc/resolv.conf)"
ip link show pellora0 >/dev/null 2>&1 && fail "pellora0 still exists"
grep -q "Session terminated in database" "$log" || fail "the backend session was not ended"
step "routes, resolv.conf and pellora0 are as before the connection; the backend session is ended; the ad-block proxy is closed"
: >"$work/client-done"
