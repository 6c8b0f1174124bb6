#!/usr/bin/env bash
# The direct tunnel end to end: pellora-tunnel in the client namespace, wireguard-go as the relay, and
# the internet host behind it (see lib/tunnel-lab.sh for the topology). resolvectl and systemctl are
# always stubs first on PATH, so the machine's resolver is never asked.
#   1. succeeding stubs: connect, the error table, routes, resolvectl's arguments, ping, exact byte
#      counts, iperf3 both ways, DNS through the tunnel, a taken TUN name, wireguard-go restarted, no
#      leak past the tunnel on the gateway, disconnect undoing it all;
#   2. failing stubs: the resolv.conf fallback while connected and its original afterwards;
#   3. "ip" missing fails the connect, bonding mode names (the bonded tunnel itself: bonding-e2e.sh);
#   4. dig against the DNS filter's synthesized answers.
# usage: tunnel-e2e.sh PELLORA_TUNNEL PELLORA_DNS_FILTER_TUN     exit 0 pass, 77 cannot run (lab_cannot_run), else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/tunnel-lab.sh"
engine="${1:?usage: tunnel-e2e.sh PELLORA_TUNNEL PELLORA_DNS_FILTER_TUN}"
filter_tun="${2:?usage: tunnel-e2e.sh PELLORA_TUNNEL PELLORA_DNS_FILTER_TUN}"
tunnel_lab_up

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
expect_eq() {  # WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
    echo "ok: $1"
}
answer() {  # the JSON line a command should give
    if [[ $2 == ok ]]; then
        printf '{"command":"%s","ok":true,"result":null}' "$1"
    else
        printf '{"command":"%s","ok":false,"result":"%s"}' "$1" "$2"
    fi
}
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])["result"][sys.argv[2]])' "$1" "$2"; }
has_pellora0() { netns_exec client ip link show pellora0 >/dev/null 2>&1; }
wait_pellora0_gone() {
    local _
    for _ in $(seq 30); do has_pellora0 || return 0; sleep 0.1; done
    return 1
}
calls() { cat "$lab/calls.log"; : >"$lab/calls.log"; }

# shellcheck disable=SC2207
args=($(engine_args))
dns_args=(--dns "10.200.0.2,not-an-address,fd00::53")
original_routes="$(client_routes)"
original_resolv="$(cat "/etc/netns/$client_ns/resolv.conf")"
resolvectl_calls="$(printf '%s\n' "resolvectl|dns|pellora0|10.200.0.2" "resolvectl|domain|pellora0|~." \
    "resolvectl|default-route|pellora0|yes")"
tunnel_routes="$(printf '%s\n' "$original_routes" "0.0.0.0/1 dev pellora0 scope link" \
    "128.0.0.0/1 dev pellora0 scope link" "192.168.20.2 via 192.168.10.1 dev c0" | sort)"

echo "== 0: without the tunnel the internet host is reachable in the clear (so a leak would show)"
netns_exec client ping -c 1 -W 2 10.200.0.2 >/dev/null

echo "== 1: succeeding resolvectl/systemctl stubs"
netns_spawn gateway tcpdump_pid tcpdump -i g0 -n -e -U -Z root -w "$lab/gateway.pcap"
sleep 1
tool_start one "$lab/bin-ok:$PATH" "$engine" "${args[@]}" "${dns_args[@]}"
expect_eq "idle disconnect" "$(answer disconnect "Not connected")" "$(tool_cmd one disconnect)"
expect_eq "connect" "$(answer connect ok)" "$(tool_cmd one connect)"
expect_eq "second connect" "$(answer connect "Already connected")" "$(tool_cmd one connect)"
expect_eq "routes while connected" "$tunnel_routes" "$(client_routes)"
expect_eq "resolvectl arguments" "$resolvectl_calls" "$(calls)"
expect_eq "resolv.conf untouched when resolvectl works" "$original_resolv" "$(cat "/etc/netns/$client_ns/resolv.conf")"
grep -q 'Ignoring invalid DNS server dns=not-an-address' "$lab/one.log" || fail "no warning for the invalid DNS entry"
grep -q 'Ignoring DNS server the tunnel cannot carry dns=fd00::53' "$lab/one.log" || fail "no warning for the IPv6 DNS entry"

netns_exec client ping -c 3 -i 0.2 -W 2 10.200.0.2 >/dev/null  # handshake done, nothing left queued
before="$(tool_cmd one stats)"
netns_exec client ping -c 10 -i 0.1 -W 2 -s 1000 10.200.0.2 >/dev/null
after="$(tool_cmd one stats)"
echo "stats before: $before"
echo "stats after:  $after"
expect_eq "bytes_tx after 10 x 1028" 10280 $(($(json_field "$after" bytes_tx) - $(json_field "$before" bytes_tx)))
expect_eq "bytes_rx after 10 x 1028" 10280 $(($(json_field "$after" bytes_rx) - $(json_field "$before" bytes_rx)))

for direction in up down; do
    reverse=()
    [[ $direction == down ]] && reverse=(-R)
    netns_exec client iperf3 -c 10.200.0.2 -t 2 "${reverse[@]}" -J >"$lab/iperf-$direction.json"
    mbits="$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6))' \
        "$lab/iperf-$direction.json")"
    echo "ok: iperf3 $direction through pellora0: $mbits Mbit/s"
done
seen="$(grep -c 'connected to 10.99.0.2 port' "$lab/iperf3-server.log" || true)"
[[ $seen -ge 2 ]] || fail "iperf3 server did not see the tunnel address: $(cat "$lab/iperf3-server.log")"
echo "ok: the internet host's iperf3 saw 10.99.0.2 ($seen streams)"

expect_eq "DNS through the tunnel" 10.200.0.80 "$(netns_exec client dig +short +time=2 +tries=2 @10.200.0.2 www.lab.test A)"

# shellcheck disable=SC2046
tool_start two "$lab/bin-ok:$PATH" "$engine" $(engine_args two.json)
expect_eq "taken TUN name" "$(answer connect "Tunnel error: Failed to create TUN device: TUNSETIFF: Device or resource busy")" \
    "$(tool_cmd two connect)"
tool_stop two
netns_exec client ping -c 1 -W 2 10.200.0.2 >/dev/null || fail "the first tunnel broke when the second failed"

echo "-- wireguard-go killed and restarted"
relay_stop
netns_exec client ping -c 2 -i 0.2 -W 1 10.200.0.2 >/dev/null && fail "ping answered with the relay down"
relay_start
resumed=""
for second in $(seq 40); do
    if netns_exec client ping -c 1 -W 1 10.200.0.2 >/dev/null; then resumed=$second; break; fi
done
[[ -n $resumed ]] || fail "traffic did not resume after wireguard-go restarted"
peer_wg show wgrelay latest-handshakes | grep -v $'\t0$' >/dev/null || fail "no handshake with the new wireguard-go"
echo "ok: traffic resumed after a new handshake (about ${resumed} s of pings)"

lab_stop_pid "$tcpdump_pid"
client_mac="$(netns_exec client cat /sys/class/net/c0/address)"
wireguard="$(netns_exec gateway tcpdump -r "$lab/gateway.pcap" -n \
    "ether src $client_mac and udp and dst host 192.168.20.2 and dst port 51820" 2>/dev/null | wc -l)"
leaked="$(netns_exec gateway tcpdump -r "$lab/gateway.pcap" -n \
    "ether src $client_mac and not arp and not (udp and dst host 192.168.20.2 and dst port 51820)" 2>/dev/null)"
[[ -z $leaked ]] || fail "the gateway saw client traffic outside the tunnel: $(head -5 <<<"$leaked")"
[[ $wireguard -gt 1000 ]] || fail "too few WireGuard datagrams on the gateway: $wireguard"
echo "ok: the gateway saw only WireGuard datagrams from the client ($wireguard of them)"

expect_eq "disconnect" "$(answer disconnect ok)" "$(tool_cmd one disconnect)"
wait_pellora0_gone || fail "pellora0 still there after disconnect"
expect_eq "routes after disconnect" "$original_routes" "$(client_routes)"
expect_eq "systemctl arguments" "systemctl|restart|systemd-resolved" "$(calls)"
expect_eq "second disconnect" "$(answer disconnect "Not connected")" "$(tool_cmd one disconnect)"
expect_eq "stats keep the last figures" 1 "$(($(json_field "$(tool_cmd one stats)" bytes_rx) > 10280))"
echo "-- reconnect at once after a disconnect, while the old loop may still hold pellora0"
expect_eq "connect again" "$(answer connect ok)" "$(tool_cmd one connect)"
expect_eq "disconnect" "$(answer disconnect ok)" "$(tool_cmd one disconnect)"
expect_eq "connect at once" "$(answer connect ok)" "$(tool_cmd one connect)"
expect_eq "routes after the reconnect" "$tunnel_routes" "$(client_routes)"
netns_exec client ping -c 1 -W 2 10.200.0.2 >/dev/null || fail "no traffic after the reconnect"
expect_eq "disconnect" "$(answer disconnect ok)" "$(tool_cmd one disconnect)"
wait_pellora0_gone || fail "pellora0 still there after disconnect"
expect_eq "routes after the last disconnect" "$original_routes" "$(client_routes)"
: >"$lab/calls.log"
tool_stop one

echo "== 2: failing resolvectl/systemctl stubs: the resolv.conf fallback"
tool_start three "$lab/bin-fail:$PATH" "$engine" "${args[@]}" "${dns_args[@]}"
expect_eq "connect" "$(answer connect ok)" "$(tool_cmd three connect)"
expect_eq "resolvectl arguments" "resolvectl|dns|pellora0|10.200.0.2" "$(calls)"
printf 'nameserver 10.200.0.2' | cmp -s - "/etc/netns/$client_ns/resolv.conf" ||
    fail "resolv.conf while connected: [$(cat "/etc/netns/$client_ns/resolv.conf")]"
echo "ok: resolv.conf holds exactly the tunnel's nameserver line"
expect_eq "original in the journal" "$original_resolv" \
    "$(python3 -c 'import json,sys; print(next(e["original"] for e in json.load(open(sys.argv[1])) if e["change"] == "resolv_conf"), end="")' \
        "$lab/state/journal.json")"
expect_eq "DNS by resolv.conf through the tunnel" 10.200.0.80 "$(netns_exec client dig +short +time=2 +tries=2 www.lab.test A)"
expect_eq "disconnect" "$(answer disconnect ok)" "$(tool_cmd three disconnect)"
expect_eq "systemctl arguments" "systemctl|restart|systemd-resolved" "$(calls)"
expect_eq "resolv.conf after disconnect" "$original_resolv" "$(cat "/etc/netns/$client_ns/resolv.conf")"
[[ ! -e $lab/state/journal.json ]] || fail "the journal outlived the disconnect"
wait_pellora0_gone || fail "pellora0 still there after disconnect"
tool_stop three

echo "== 3: \"ip\" missing, bonding modes"
tool_start four "$lab/bin-ok" "$engine" "${args[@]}" "${dns_args[@]}"
expect_eq "connect without ip" "$(answer connect "Tunnel error: VPN routes could not be set: Program not found: ip")" \
    "$(tool_cmd four connect)"
has_pellora0 && fail "pellora0 left behind without ip"
expect_eq "no routes without ip" "$original_routes" "$(client_routes)"
expect_eq "resolv.conf after the failed connect" "$original_resolv" "$(cat "/etc/netns/$client_ns/resolv.conf")"
expect_eq "disconnect without ip" "$(answer disconnect "Not connected")" "$(tool_cmd four disconnect)"
tool_stop four
: >"$lab/calls.log"
for mode in speed redundant; do
    tool_start "mode$mode" "$lab/bin-ok:$PATH" "$engine" "${args[@]}" "${dns_args[@]}" --bonding-mode "$mode"
    expect_eq "bonding mode $mode" "$(answer connect "Tunnel error: Invalid bonding mode")" "$(tool_cmd "mode$mode" connect)"
    has_pellora0 && fail "pellora0 left behind by bonding mode $mode"
    tool_stop "mode$mode"
done
expect_eq "no DNS change by a failed connect" "" "$(calls)"
expect_eq "routes after the failed connects" "$original_routes" "$(client_routes)"

echo "== 4: dig against the DNS filter's answers"
netns_spawn client filter_pid "$filter_tun" --name pfilt0 --address 10.53.0.1 --block blocked.lab --timeout 30 \
    >"$lab/filter.json"
for _ in $(seq 30); do netns_exec client ip link show pfilt0 >/dev/null 2>&1 && break; sleep 0.1; done
netns_exec client ip route add 10.53.0.53/32 dev pfilt0
dig_filter() { netns_exec client dig +time=2 +tries=1 @10.53.0.53 "$@"; }
out="$(dig_filter ads.blocked.lab A)"
grep -q 'status: NOERROR' <<<"$out" && grep -Eq '^ads\.blocked\.lab\.\s+60\s+IN\s+A\s+0\.0\.0\.0$' <<<"$out" ||
    fail "A answer: $out"
echo "ok: dig accepts the blocked A answer: $(grep -E '^ads\.blocked\.lab\.\s' <<<"$out" | tr -s '\t ' ' ')"
out="$(dig_filter ads.blocked.lab AAAA)"
grep -Eq '^ads\.blocked\.lab\.\s+60\s+IN\s+AAAA\s+::$' <<<"$out" || fail "AAAA answer: $out"
echo "ok: dig accepts the blocked AAAA answer ::"
out="$(dig_filter blocked.lab MX)"
grep -q 'status: NXDOMAIN' <<<"$out" && grep -q 'ANSWER: 0' <<<"$out" || fail "MX answer: $out"
echo "ok: dig accepts the empty name-error answer for MX"
dig_filter +time=1 allowed.lab A >/dev/null && fail "a name not on the blocklist was answered"
echo "ok: a name not on the blocklist passes unanswered"
lab_stop_pid "$filter_pid"
expect_eq "filter counters" '{"queries_total":4,"queries_blocked":3}' "$(cat "$lab/filter.json")"

echo "tunnel-e2e: pass"
