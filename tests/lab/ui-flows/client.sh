#!/usr/bin/env bash
# The client namespace's half of ui-flows.sh: the real pellora on a private session bus and keyring,
# driven by xdotool.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window-driver.sh"
work="$FLOWS_WORK"
shots="$FLOWS_SHOTS"
window_session flows-keyring-password "$work/client.key"
window_start "$FLOWS_PELLORA"
driver_name=ui-flows screenshot_program="$FLOWS_SCREENSHOT" driver_extra_logs="$FLOWS_LATENCY_LOG"
keyring_has() { secret-tool lookup service pellora account "$1" >/dev/null 2>&1; }

wait_log "command=get_auth_state" "start-up"
window_find
sleep 3  # the sign-in screen's first paint

step "sign-in"
keyring_has access_token && fail "a token before sign-in"
sign_in "flows@pellora.test" "flows-password"
keyring_has access_token && keyring_has refresh_token || fail "the tokens are not in the keyring after sign-in"
step "signed in: both tokens in the keyring"

step "connect"
sleep 2
click_until_logged 750 212 "command=connect" "connect request"
reached=0
for _ in $(seq 30); do
    if ping -c 1 -W 1 203.0.113.2 >/dev/null 2>&1; then reached=1; break; fi
    sleep 1
done
[[ "$reached" == 1 ]] || fail "the internet host is not reachable through the tunnel"
ip route show | grep pellora0 >/dev/null || fail "no route through pellora0 while connected"
step "connected: the internet host answers through pellora0"

step "a second core"
# The QUIC rule as the ad blocker sets it: a second core's start-up clean-up would take it for stale.
quic=(OUTPUT -p udp --dport 443 -j DROP -m comment --comment Pellora-BlockQUIC)
iptables -A "${quic[@]}"
system_state() { ip route show; ip -6 route show; cat /etc/resolv.conf; iptables -S OUTPUT; ip link show pellora0; }
before=$(system_state)
second=$(python3 - "$(dirname "$FLOWS_PELLORA")/pellora-core" <<'PY'
import socket, subprocess, sys
ours, theirs = socket.socketpair()
done = subprocess.run([sys.argv[1]], stdin=theirs, stdout=theirs, stderr=subprocess.PIPE, timeout=20)
print(done.returncode, done.stderr.decode().strip())
PY
)
[[ "$second" == "1 Cannot start the Pellora core: Another Pellora core is already running on this machine" ]] ||
    fail "the second core: $second"
[[ "$(system_state)" == "$before" ]] || fail "the second core changed the first one's routes, DNS or rule"
ping -c 1 -W 2 203.0.113.2 >/dev/null 2>&1 || fail "the tunnel no longer carries traffic after the second core"
iptables -D "${quic[@]}"
step "a second core refused to start and changed nothing: $second"

step "server list"
click_until_logged 34 117 "command=ping_servers" "latency probes of the server list"
wait_log "^192\.168\.77\.2 " "a latency probe at the relay" 10 "$FLOWS_LATENCY_LOG"
step "server list: the relay's WireGuard port saw the latency probe"

step "settings save"
# As root the core keeps its files under root's own home (a tmpfs of this mount namespace), never
# where the environment points.
prefs_home="$XDG_DATA_HOME"
[[ $(id -u) -eq 0 ]] && prefs_home="$(getent passwd root | cut -d: -f6)/.local/share"
prefs="$prefs_home/pellora/preferences.json"
if grep -q '"auto_connect_on_launch": true' "$prefs" 2>/dev/null; then fail "auto-connect is on before the switch"; fi
click 34 164
sleep 1
click 837 352  # the connection tab's "Auto-connect on launch" switch
wait_log "command=save_preferences" "the settings save"
saved=0
for _ in $(seq 50); do
    if grep -q '"auto_connect_on_launch": true' "$prefs" 2>/dev/null; then saved=1; break; fi
    sleep 0.1
done
[[ "$saved" == 1 ]] || fail "preferences.json does not hold the switched setting: $(cat "$prefs" 2>&1)"
step "settings saved: preferences.json holds auto_connect_on_launch true"
shot settings 1

step "quitting"
kill -TERM "$pellora_pid"
window_ended_cleanly
step "pellora ended cleanly and took pellora0 down"
