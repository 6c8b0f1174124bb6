#!/usr/bin/env bash
# The client namespace's half of bonding-window.sh: the real pellora on a private session bus and
# keyring, driven by xdotool; it hands over to the outer script through files in the work directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window-driver.sh"
work="$BW_WORK"
shots="$BW_SHOTS"
window_session bonding-keyring-password "$BW_KEY"
window_start "$BW_PELLORA"
driver_name=bonding-window screenshot_program="$BW_SCREENSHOT" driver_extra_logs="$work/aggregator.log"
handover() {  # NAME: tell the outer script, wait for its answer
    touch "$work/$1"
    local _
    for _ in $(seq 100); do [[ -e "$work/$1.seen" ]] && return 0; sleep 0.1; done
    fail "the outer script did not answer $1"
}
tunnel_ping() { ping -c "$1" -i 0.2 -W 2 10.200.0.2 >/dev/null 2>&1; }

routes_before="$(ip route show)"
resolv_before="$(cat /etc/resolv.conf)"

wait_log "command=get_auth_state" "start-up"
window_find
sleep 3  # the sign-in screen's first paint

step "sign-in"
sign_in "bonding@pellora.test" "bonding-password"

step "settings: bonding mode"
prefs="$(getent passwd root | cut -d: -f6)/.local/share/pellora/preferences.json"
[[ $(id -u) -eq 0 ]] || prefs="$XDG_DATA_HOME/pellora/preferences.json"
click 34 164
sleep 1
shot settings-before 1
click 837 212  # the "Bonding Mode" select
sleep 1
xdotool key Escape
xdotool type --delay 100 "R"  # the select's type-ahead: "Redundant (Low Latency)"
wait_log "command=save_preferences" "the settings save"
saved=0
for _ in $(seq 50); do
    if grep -q '"bonding_mode": "Redundant"' "$prefs" 2>/dev/null; then saved=1; break; fi
    sleep 0.1
done
[[ "$saved" == 1 ]] || fail "preferences.json does not hold the bonding mode: $(cat "$prefs" 2>&1)"
step "settings saved: preferences.json holds bonding_mode Redundant"
shot settings-redundant 1

step "connect"
click 34 70
sleep 2
click_until_logged 750 212 "command=connect" "connect request"
wait_log "Bonding: connecting to aggregator" "the bonded connect" 20
reached=0
for _ in $(seq 30); do
    if ping -c 1 -W 1 10.200.0.2 >/dev/null 2>&1; then reached=1; break; fi
    sleep 1
done
[[ "$reached" == 1 ]] || fail "the internet host is not reachable through the bonded tunnel"
step "connected: the internet host answers through the bonded tunnel"
# The dashboard's network sample, which carries the channels, comes every few seconds.
wait_log "command=get_bonding_status" "the dashboard's channel sample" 20
shot dashboard-bonded 2

step "panel: the second channel's switch"
tunnel_ping 5 || fail "no ping before the switch"
sleep 1
handover before-toggle
click 840 432  # the second row's switch
wait_log "command=toggle_channel_enabled" "the channel switch"
sleep 1
tunnel_ping 10 || fail "no ping with one channel switched off"
handover after-toggle
# The panel shows the switch with the sample after it.
samples="$(grep -c "command=get_bonding_status" "$log")"
for _ in $(seq 200); do
    [[ $(grep -c "command=get_bonding_status" "$log") -gt $samples ]] && break
    sleep 0.1
done
shot dashboard-switched 2

step "every channel black-holed"
nft add table inet blackhole
nft add chain inet blackhole output '{ type filter hook output priority 0; }'
nft add rule inet blackhole output udp dport 51830 drop
nft add chain inet blackhole input '{ type filter hook input priority 0; }'
nft add rule inet blackhole input udp sport 51830 drop
black_holed=$SECONDS
wait_log "Tunnel loop ended while connected error=\"Tunnel error: No bonding channel is working\"" "the error" 60
step "the connection ended as an error $(( SECONDS - black_holed )) s after the black hole"
ip link show pellora0 >/dev/null 2>&1 && fail "pellora0 still exists after the error"
[[ "$(ip route show)" == "$routes_before" ]] || fail "routes not restored: $(ip route show)"
[[ "$(cat /etc/resolv.conf)" == "$resolv_before" ]] || fail "resolv.conf not restored: $(cat /etc/resolv.conf)"
step "routes, resolv.conf and pellora0 restored"
nft delete table inet blackhole
shot dashboard-error 2

step "quitting"
kill -TERM "$pellora_pid"
window_ended_cleanly
step "pellora ended cleanly"
