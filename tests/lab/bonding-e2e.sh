#!/usr/bin/env bash
# Bonding end to end: pellora-tunnel in a client with three physical paths, the test aggregator and
# wireguard-go on the relay (see lib/bonding-lab.sh for the topology).
#   1. Speed: channels on eth0, wlan0 and wwan0 only, ping and iperf3 both ways, disabling a
#      channel keeps traffic off it, the mode switch, disconnect keeps the channel list and stops
#      every ping;
#   2. Redundant: every upstream sequence on every channel, the copy flag on all but the first, no
#      decryption errors from the duplicated downstream;
#   3. Quality: small datagrams only on the lowest-RTT path;
#   4. every 10th downstream datagram 30 ms late gives no out-of-order datagram; a lost datagram
#      at the end of a burst is released by the reorder deadline;
#   5. wlan0 black-holed: DEGRADED, FAILED, traffic goes on, RECOVERED; a 1 s aggregator restart;
#      wwan0 re-addressed: the same channel re-bound and announced until acked;
#   6. Redundant: a forged downstream datagram 1,000 and then 32,768 ahead on wlan0 while pings
#      run loses no more pings than the same run without it.
# usage: bonding-e2e.sh PELLORA_TUNNEL TEST_AGGREGATOR     exit 0 pass, 77 skipped, else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/tunnel-lab.sh"
source "$here/lib/bonding-lab.sh"
engine="${1:?usage: bonding-e2e.sh PELLORA_TUNNEL TEST_AGGREGATOR}"
bonding_lab_up "${2:?usage: bonding-e2e.sh PELLORA_TUNNEL TEST_AGGREGATOR}"

fail() {
    echo "FAIL: $*" >&2
    [[ -n ${current:-} && -e $lab/$current.log ]] && tail -40 "$lab/$current.log" >&2
    exit 1
}
expect_eq() {  # WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
    echo "ok: $1"
}
answer() {
    if [[ $2 == ok ]]; then
        printf '{"command":"%s","ok":true,"result":null}' "$1"
    else
        printf '{"command":"%s","ok":false,"result":"%s"}' "$1" "$2"
    fi
}
# Reads a JSON answer line on stdin and evaluates a Python expression over it as `r`.
py() { python3 -c "import json,sys; r=json.loads(sys.stdin.read()); print($1)"; }
status() { tool_cmd "$current" bonding_status; }
# Per channel name: one field of the aggregator's counters for the first session.
agg_field() { agg_cmd stats | py "{c['name']: c['$1'] for c in r['sessions'][0]['channels']}.get('$2', 0)"; }
wait_for() {  # SECONDS CONDITION...
    local limit="$1" _
    shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}
all_active() { [[ $(status | py "sum(c['state'] == 'Active' for c in r['result'])") == 3 ]]; }
in_log() { grep -q "$1" "$lab/$current.log"; }
tunnel_ping() { netns_exec client ping -c "$1" -i "${2:-0.1}" -W 2 "${@:3}" 10.200.0.2; }
connect_mode() {  # NAME MODE
    current="$1"
    # shellcheck disable=SC2046
    tool_start "$1" "$lab/bin-ok:$PATH" "$engine" $(bonding_engine_args "$2")
    expect_eq "$2 connect" "$(answer connect ok)" "$(tool_cmd "$1" connect)"
    wait_for 5 all_active || fail "channels not all Active: $(status)"
    tunnel_ping 3 0.2 >/dev/null || fail "no ping through the $2 tunnel"
}

echo "== 1: Speed"
aggregator_start speed
connect_mode speed Speed
in_log 'Bonding: connecting to aggregator bonding_endpoint=192.168.20.2:51830' || fail "no aggregator line"
expect_eq "channels" "eth0 Ethernet|wlan0 WiFi|wwan0 Cellular" \
    "$(status | py "'|'.join(sorted(c['name'] + ' ' + c['interface_type'] for c in r['result']))")"
for name in dummy0 tun9 lo pellora0; do
    in_log "for interface $name " && fail "a channel for $name"
done
echo "ok: no channel for dummy0, tun9, lo or pellora0"
expect_eq "ids" "1 2 3" "$(status | py "' '.join(str(c['id']) for c in sorted(r['result'], key=lambda c: c['id']))")"
expect_eq "status keys" "id,name,interface_type,state,rtt_ms,throughput_kbps,loss_pct,enabled" \
    "$(status | py "','.join(r['result'][0].keys())")"
tunnel_ping 10 0.05 >/dev/null || fail "ping through the Speed tunnel"
for direction in up down; do
    reverse=()
    [[ $direction == down ]] && reverse=(-R)
    netns_exec client iperf3 -c 10.200.0.2 -t 1 "${reverse[@]}" -J >"$lab/iperf-$direction.json" ||
        fail "iperf3 $direction"
    echo "ok: iperf3 $direction through the Speed tunnel: $(py "round(r['end']['sum_received']['bits_per_second']/1e6)" \
        <"$lab/iperf-$direction.json") Mbit/s"
done
for name in eth0 wlan0 wwan0; do
    [[ $(agg_field data "$name") -gt 100 ]] || fail "Speed sent little on $name: $(agg_cmd stats)"
done
echo "ok: Speed spread the upstream over all three channels"

wlan="$(status | py "[c['id'] for c in r['result'] if c['name'] == 'wlan0'][0]")"
expect_eq "disable wlan0" "$(answer "toggle_channel $wlan false" ok)" "$(tool_cmd speed "toggle_channel $wlan false")"
expect_eq "disabled in the status" "Disabled False" \
    "$(status | py "' '.join(str(x) for c in r['result'] if c['name'] == 'wlan0' for x in (c['state'], c['enabled']))")"
agg_cmd reset >/dev/null
netns_exec client iperf3 -c 10.200.0.2 -t 1 >/dev/null || fail "iperf3 with wlan0 disabled"
expect_eq "no data on the disabled channel" 0 "$(agg_field data wlan0)"
[[ $(agg_field data eth0) -gt 100 ]] || fail "no data on eth0 with wlan0 disabled"
expect_eq "unknown id" "$(answer "toggle_channel 999 false" ok)" "$(tool_cmd speed "toggle_channel 999 false")"
tool_cmd speed "toggle_channel $wlan true" >/dev/null
expect_eq "enabled again" "Active" "$(status | py "[c['state'] for c in r['result'] if c['name'] == 'wlan0'][0]")"
expect_eq "mode switch" "$(answer "bonding_mode Redundant" ok)" "$(tool_cmd speed "bonding_mode Redundant")"
expect_eq "mode in lower case" "$(answer "bonding_mode speed" "Config error: Invalid bonding mode")" \
    "$(tool_cmd speed "bonding_mode speed")"
tool_cmd speed "bonding_mode Speed" >/dev/null

expect_eq "disconnect" "$(answer disconnect ok)" "$(tool_cmd speed disconnect)"
expect_eq "channels listed after disconnect" 3 "$(status | py "len(r['result'])")"
sleep 0.6
pings_before="$(agg_cmd stats | py "sum(c['pings'] for c in r['sessions'][0]['channels'])")"
sleep 1.1
expect_eq "no pings after disconnect" "$pings_before" \
    "$(agg_cmd stats | py "sum(c['pings'] for c in r['sessions'][0]['channels'])")"
tool_stop speed
aggregator_stop

echo "== 2: Redundant"
aggregator_start redundant
connect_mode redundant Redundant
agg_cmd reset >/dev/null
tunnel_ping 30 0.05 >/dev/null || fail "ping through the Redundant tunnel"
netns_exec client iperf3 -c 10.200.0.2 -t 1 -R >/dev/null || fail "iperf3 down through the Redundant tunnel"
sleep 0.3
stats="$(agg_cmd stats)"
echo "aggregator: $(py "{k: r['sessions'][0][k] for k in ('sequences', 'complete', 'bad_flags')}" <<<"$stats")"
expect_eq "every sequence on all channels, one first copy" 0 \
    "$(py "r['sessions'][0]['sequences'] - r['sessions'][0]['complete']" <<<"$stats")"
expect_eq "copy flags on all but the first" 0 "$(py "r['sessions'][0]['bad_flags']" <<<"$stats")"
expect_eq "two copies of three flagged" 1 "$(py "int(sum(c['copies'] for c in r['sessions'][0]['channels']) ==
    2 * r['sessions'][0]['sequences'])" <<<"$stats")"
in_log "Decapsulate error" && fail "a duplicated datagram reached the WireGuard session"
echo "ok: no Decapsulate error"
tool_stop redundant
aggregator_stop

echo "== 3: Quality"
aggregator_start quality --impair wlan0=delay=20 --impair wwan0=delay=40
connect_mode quality Quality
sleep 1.2  # a few pongs, so the smoothed RTTs have moved apart
agg_cmd reset >/dev/null
tunnel_ping 20 0.05 -s 16 >/dev/null || fail "ping through the Quality tunnel"
for name in wlan0 wwan0; do
    expect_eq "no small datagram on $name" 0 "$(agg_field small "$name")"
done
[[ $(agg_field small eth0) -ge 20 ]] || fail "small datagrams missing on eth0: $(agg_cmd stats)"
echo "ok: small datagrams only on eth0, the lowest RTT"
tool_stop quality
aggregator_stop

echo "== 4: reordering and the reorder deadline"
aggregator_start speed --impair eth0=reorder=10:30
connect_mode reorder Speed
netns_exec client iperf3 -c 10.200.0.2 -u -b 20M -l 1200 -t 1 -R -J >"$lab/iperf-udp.json" || fail "iperf3 -u"
expect_eq "out-of-order datagrams" 0 "$(py "sum(s['udp']['out_of_order'] for s in r['end']['streams'])" <"$lab/iperf-udp.json")"
echo "   (lost: $(py "r['end']['sum']['lost_percent']" <"$lab/iperf-udp.json") %)"
expect_eq "drop the next downstream datagram" ok "$(agg_cmd "drop-next 1")"
out="$(tunnel_ping 2 0.3 || true)"
grep -q '2 packets transmitted, 1 received' <<<"$out" || fail "the reply after the lost one was not released: $out"
echo "ok: the reply after a lost datagram came out at the deadline"

echo "== 5: wlan0 black-holed, then an aggregator restart"
netns_exec gateway nft add table inet blackhole
netns_exec gateway nft add chain inet blackhole forward '{ type filter hook forward priority 0; }'
netns_exec gateway nft add rule inet blackhole forward ip saddr 192.168.12.2 drop
wait_for 5 in_log "Bonding: Channel $wlan (wlan0) marked DEGRADED" || fail "wlan0 not DEGRADED"
wait_for 5 in_log "Bonding: Channel $wlan (wlan0) marked FAILED" || fail "wlan0 not FAILED"
echo "ok: DEGRADED, then FAILED"
tunnel_ping 10 0.1 >/dev/null || fail "traffic stopped with wlan0 failed"
echo "ok: traffic goes on over the other channels"
netns_exec gateway nft delete table inet blackhole
wait_for 10 in_log "Bonding: Channel $wlan (wlan0) RECOVERED to Active" || fail "wlan0 not RECOVERED"
echo "ok: RECOVERED after the rule went"
aggregator_stop
sleep 1
aggregator_restart speed
# The client notices the outage only a tick or two later: wait for traffic, then for every channel.
wait_for 10 tunnel_ping 1 >/dev/null || fail "no traffic after the aggregator restart"
wait_for 10 all_active || fail "not every channel came back after the restart: $(status)"
for name in eth0 wlan0 wwan0; do
    [[ $(agg_field pings "$name") -gt 0 ]] || fail "no ping from $name reached the restarted aggregator"
done
tunnel_ping 5 0.1 >/dev/null || fail "traffic after the aggregator restart"
echo "ok: every channel recovered from the aggregator restart"

echo "-- wwan0 changes its address while the aggregator withholds its acks"
wwan="$(status | py "[c['id'] for c in r['result'] if c['name'] == 'wwan0'][0]")"
expect_eq "acks off" ok "$(agg_cmd "acks off")"
announced="$(agg_field announces wwan0)"
netns_exec client ip addr del 192.168.13.2/24 dev wwan0
netns_exec client ip addr add 192.168.13.3/24 dev wwan0
netns_exec client ip route add default via 192.168.13.1 dev wwan0 metric 700
netns_exec client ip route add default via 192.168.13.1 dev wwan0 table 113
netns_exec client ip rule add from 192.168.13.3 table 113
wait_for 5 in_log "Bonding: channel $wwan re-bound to interface wwan0 (192.168.13.3)" || fail "wwan0 not re-bound"
echo "ok: re-bound under the same id"
announced_again() { [[ $(agg_field announces wwan0) -ge $((announced + 2)) ]]; }
wait_for 6 announced_again || fail "the unacked announcement was not repeated: $(agg_cmd stats)"
echo "ok: the announcement is repeated while unacked"
agg_cmd "acks on" >/dev/null
sleep 2.5
settled="$(agg_field announces wwan0)"
sleep 2.2
expect_eq "no announcement after the ack" "$settled" "$(agg_field announces wwan0)"
wait_for 5 all_active || fail "wwan0 not Active on its new address: $(status)"
tunnel_ping 5 0.1 >/dev/null || fail "traffic after the re-bind"
tool_stop reorder
aggregator_stop

echo "== 6: forged datagrams ahead of the downstream"
aggregator_start redundant
connect_mode forged Redundant
received() { grep -o '[0-9]* received' <<<"$1" | cut -d' ' -f1; }
baseline="$(received "$(tunnel_ping 60 0.05 || true)")"
tunnel_ping 60 0.05 >"$lab/forged-ping.out" 2>&1 &
ping_pid=$!
for ahead in 1000 32768; do
    sleep 1
    expect_eq "forge $ahead ahead on wlan0" ok "$(agg_cmd "forge $ahead wlan0")"
done
wait "$ping_pid" || true
expect_eq "pings answered with forged datagrams (as without: $baseline of 60)" "$baseline" \
    "$(received "$(cat "$lab/forged-ping.out")")"
tool_stop forged
aggregator_stop

echo "bonding-e2e: pass"
