#!/usr/bin/env bash
# The bonding controls in the real window against the real core, on the bonding lab (see
# lib/bonding-lab.sh) with the fake backend handing out its relay, judged by the aggregator:
#   settings   the bonding mode select -> preferences.json holds "Redundant"
#   connect    the dashboard's button -> the aggregator sees channels from eth0, wlan0 and wwan0,
#              the internet host answers through the bonded tunnel
#   panel      the dashboard lists the channels (screenshot); its second switch takes one channel
#              out of use: no more data reaches the aggregator over it, the others carry on
#   error      every channel black-holed: the connection ends as an error, pellora0, routes and
#              resolv.conf restored, the dashboard shows the reason (screenshot)
# usage: bonding-window.sh PELLORA FAKE_BACKEND TEST_AGGREGATOR PELLORA_X_SCREENSHOT SHOTS_DIR
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/tunnel-lab.sh"
source "$here/lib/bonding-lab.sh"
source "$here/lib/app-lab.sh"
usage="usage: bonding-window.sh PELLORA FAKE_BACKEND TEST_AGGREGATOR PELLORA_X_SCREENSHOT SHOTS_DIR"
pellora="${1:?$usage}" fake="${2:?$usage}" aggregator="${3:?$usage}" screenshot="${4:?$usage}" shots="${5:?$usage}"

netns_require_root
lab_require_tools dbus-run-session gnome-keyring-daemon secret-tool xvfb-run xdotool
bonding_lab_up "$aggregator"
work="$lab"
# The fake backend hands out 10.8.0.0/16 addresses; the bonding lab's relay knows only 10.99.0.2.
peer_wg set wgrelay peer "$client_pub" allowed-ips 10.99.0.2/32,10.8.0.0/16
netns_exec relay ip route add 10.8.0.0/16 dev wgrelay
aggregator_start redundant

cat >"$work/relays.json" <<JSON
[{"id":"6f1d2c3b-0000-4000-8000-0000000000cc","hostname":"ams-1.relay.pellora.test","region":"europe","city":"Amsterdam",
  "country_code":"NL","public_ip":"192.168.20.2","wireguard_port":51820,"quic_port":4433,"current_clients":3,
  "max_clients":100,"status":"online","latitude":52.37,"longitude":4.90}]
JSON
api_key="bonding-window-api-key"
netns_spawn client fake_pid "$fake" --address 127.0.0.1 --port 18443 --relays "$work/relays.json" \
    --wg-public-key "$relay_pub" --wg-endpoint 192.168.20.2:51820 --api-key "$api_key" \
    --ca-out "$work/ca.pem" --user bonding@pellora.test:bonding-password
for _ in $(seq 100); do [[ -s "$work/ca.pem" ]] && break; sleep 0.1; done
[[ -s "$work/ca.pem" ]] || { echo "bonding-window: the fake backend did not start" >&2; exit 1; }
app_lab_stubs
mkdir -p "$shots"
chmod 755 "$work"

py() { python3 -c "import json,sys; r=json.loads(sys.stdin.read()); print($1)"; }
# "name data" per channel of the aggregator's first session
channel_data() { agg_cmd stats | py "'\n'.join(c['name'] + ' ' + str(c['data']) for c in r['sessions'][0]['channels'])"; }
wait_file() {
    local _
    for _ in $(seq 600); do [[ -e "$1" ]] && return 0; kill -0 "$client_pid" 2>/dev/null || return 1; sleep 0.1; done
    return 1
}

app_lab_window_client "$here/bonding-window/client.sh" "$api_key" xvfb-run -a -s "-screen 0 1280x1024x24" -- \
    BW_WORK="$work" BW_SHOTS="$shots" BW_PELLORA="$pellora" BW_SCREENSHOT="$screenshot" \
    BW_KEY="$lab/keys/client.key" &
client_pid=$!

# The client pauses twice: before the switch and after traffic with one channel off.
failed=""
if wait_file "$work/before-toggle"; then
    channel_data >"$work/data-before"
    touch "$work/before-toggle.seen"
    if wait_file "$work/after-toggle"; then
        channel_data >"$work/data-after"
        touch "$work/after-toggle.seen"
    fi
fi
wait "$client_pid" || failed="the window client failed"
[[ -z $failed ]] || { echo "bonding-window: FAILED: $failed" >&2; exit 1; }

echo "aggregator data per channel before the switch: $(tr '\n' ' ' <"$work/data-before")"
echo "aggregator data per channel after the switch:  $(tr '\n' ' ' <"$work/data-after")"
names="$(cut -d' ' -f1 "$work/data-before" | sort | tr '\n' ' ')"
[[ $names == "eth0 wlan0 wwan0 " ]] || { echo "bonding-window: FAILED: the aggregator's channels are [$names]" >&2; exit 1; }
# Redundant sends every datagram on every usable channel: the switched one must stand still alone.
stopped=0 moved=0
while read -r name before; do
    after="$(awk -v n="$name" '$1 == n {print $2}' "$work/data-after")"
    [[ $before -gt 0 ]] || { echo "bonding-window: FAILED: no data on $name before the switch" >&2; exit 1; }
    if [[ $after == "$before" ]]; then stopped=$((stopped + 1)); elif [[ $after -gt $before ]]; then moved=$((moved + 1)); fi
done <"$work/data-before"
[[ $stopped == 1 && $moved == 2 ]] || {
    echo "bonding-window: FAILED: expected one channel without new data and two with, got $stopped and $moved" >&2
    exit 1
}
echo "bonding-window: pass"
