#!/usr/bin/env bash
# Nothing passes beside the tunnel while pellora-tunnel says connected, on a dual-stack client whose
# uplink offers its own DNS server and an IPv6 internet host (lib/tunnel-lab.sh, TUNNEL_LAB_DUAL_STACK):
#   1. connected: the uplink carries only the relay's UDP (no DNS query, no IPv6 packet), IPv6
#      connects fail at once, names resolve through the tunnel;
#   2. disconnected: IPv6 and the uplink's DNS work again;
#   3. kill -9 while connected, then a fresh start: relay route, IPv6 routes and resolv.conf are back.
# resolvectl and systemctl are failing stubs, so DNS takes the resolv.conf path the lab can observe.
# usage: leak-e2e.sh PELLORA_TUNNEL     exit 0 pass, else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/tunnel-lab.sh"
engine="${1:?usage: leak-e2e.sh PELLORA_TUNNEL}"
TUNNEL_LAB_DUAL_STACK=1 tunnel_lab_up

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
expect_eq() {  # WHAT EXPECTED ACTUAL
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
    echo "ok: $1"
}
ok_answer() { printf '{"command":"%s","ok":true,"result":null}' "$1"; }
# "ok", or the errno name with which a TCP connect to the IPv6 host failed.
ipv6_connect() {
    netns_exec client python3 -c 'import errno, socket
try:
    socket.create_connection(("2001:db8:600::1", 8080), timeout=3).close(); print("ok")
except OSError as e:
    print(errno.errorcode.get(e.errno, "timeout"))'
}
uplink_dig() { netns_exec client dig +short +time=1 +tries=1 www.lab.test A || true; }
all_routes() { client_routes; netns_exec client ip -6 route show | sed 's/ *$//' | sort; }

# shellcheck disable=SC2207
args=($(engine_args) --dns "10.200.0.2,fd00::53")
original_routes="$(all_routes)"
original_resolv="$(cat "/etc/netns/$client_ns/resolv.conf")"

echo "== 0: before connecting, IPv6 and the uplink's DNS work (so a leak would show)"
expect_eq "IPv6 connect before" ok "$(ipv6_connect)"
expect_eq "uplink DNS before" 10.200.0.81 "$(uplink_dig)"

echo "== 1: connected"
netns_spawn gateway tcpdump_pid tcpdump -i g0 -n -e -U --immediate-mode -Z root -w "$lab/uplink.pcap"
sleep 1
tool_start one "$lab/bin-fail:$PATH" "$engine" "${args[@]}"
expect_eq "connect" "$(ok_answer connect)" "$(tool_cmd one connect)"
ipv6_routes="$(netns_exec client ip -6 route show)"
for half in ::/1 8000::/1; do
    grep -q "^unreachable $half " <<<"$ipv6_routes" || fail "no $half block: $ipv6_routes"
done
expect_eq "IPv6 connect fails at once" EHOSTUNREACH "$(ipv6_connect)"
expect_eq "names resolve through the tunnel" 10.200.0.80 "$(uplink_dig)"
netns_exec client ping -c 3 -i 0.2 -W 2 10.200.0.2 >/dev/null || fail "no IPv4 through the tunnel"
lab_stop_pid "$tcpdump_pid"
client_mac="$(netns_exec client cat /sys/class/net/c0/address)"
relay_udp="$(netns_exec gateway tcpdump -r "$lab/uplink.pcap" -n \
    "ether src $client_mac and udp and dst host 192.168.20.2 and dst port 51820" 2>/dev/null | wc -l)"
# The link's own housekeeping (neighbour discovery, multicast listeners) is not traffic.
leaked="$(netns_exec gateway tcpdump -r "$lab/uplink.pcap" -n "ether src $client_mac and not arp and \
    not (udp and dst host 192.168.20.2 and dst port 51820) and not (ip6 and ((src net fe80::/10) or (dst net ff02::/16) \
    or (icmp6 and (ip6[40] == 135 or ip6[40] == 136))))" 2>/dev/null)"
[[ -z $leaked ]] || fail "the uplink saw client traffic outside the tunnel: $(head -5 <<<"$leaked")"
[[ $relay_udp -gt 0 ]] || fail "no relay datagrams on the uplink: $(netns_exec gateway tcpdump -r "$lab/uplink.pcap" -n -e 2>&1 | head -20)"
echo "ok: the uplink saw only the relay's UDP from the client ($relay_udp datagrams)"

echo "== 2: disconnected"
expect_eq "disconnect" "$(ok_answer disconnect)" "$(tool_cmd one disconnect)"
tool_stop one
expect_eq "routes after disconnect" "$original_routes" "$(all_routes)"
expect_eq "resolv.conf after disconnect" "$original_resolv" "$(cat "/etc/netns/$client_ns/resolv.conf")"
expect_eq "IPv6 connect after" ok "$(ipv6_connect)"
expect_eq "uplink DNS after" 10.200.0.81 "$(uplink_dig)"

echo "== 3: kill -9 while connected, then a fresh start"
tool_start two "$lab/bin-fail:$PATH" "$engine" "${args[@]}"
expect_eq "connect" "$(ok_answer connect)" "$(tool_cmd two connect)"
kill -9 "$tool_pid_two"
lab_wait "$tool_pid_two" pellora-tunnel KILL
for _ in $(seq 30); do netns_exec client ip link show pellora0 >/dev/null 2>&1 || break; sleep 0.1; done
[[ $(all_routes) != "$original_routes" ]] || fail "the kill left nothing behind, so this proves nothing"
[[ -s $lab/state/journal.json ]] || fail "no journal after the kill"
: >"$lab/calls.log"
tool_start three "$lab/bin-fail:$PATH" "$engine" "${args[@]}"
tool_cmd three stats >/dev/null  # answers only once start-up, and so the undo, is over
expect_eq "routes after the fresh start" "$original_routes" "$(all_routes)"
expect_eq "resolv.conf after the fresh start" "$original_resolv" "$(cat "/etc/netns/$client_ns/resolv.conf")"
expect_eq "systemd-resolved restarted" "systemctl|restart|systemd-resolved" "$(cat "$lab/calls.log")"
[[ ! -e $lab/state/journal.json ]] || fail "the journal outlived the undo"
expect_eq "IPv6 connect after the fresh start" ok "$(ipv6_connect)"
tool_stop three

echo "leak-e2e: pass"
