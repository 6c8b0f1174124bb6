#!/usr/bin/env bash
# Our WireGuard engine (wg-probe) against wireguard-go, in two throwaway namespaces joined by a veth:
#   1. the probe initiates and pings wireguard-go's tunnel address;
#   2. wireguard-go initiates toward the probe, whose responder answers, and pings the probe (small
#      and near-MTU packets);
#   3. `wg show` on the wireguard-go side shows the handshake and the transfer counts.
# usage: wg-interop.sh PATH_TO_WG_PROBE          exit 0 pass, 77 skipped, anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"

probe="${1:?usage: wg-interop.sh PATH_TO_WG_PROBE}"
netns_require_root
for tool in wireguard-go wg nsenter unshare ping; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
[[ -c /dev/net/tun ]] || { echo "no /dev/net/tun" >&2; exit 77; }

netns_init pwg
keys="$(mktemp -d)"
trap 'netns_cleanup; rm -rf "$keys"' EXIT

peer_if="wgp$$"
peer_if="${peer_if:0:15}"
netns_add peer
netns_add probe
netns_veth peer veth0 probe veth0
netns_exec peer ip addr add 192.168.77.1/24 dev veth0
netns_exec probe ip addr add 192.168.77.2/24 dev veth0

umask 077
wg genkey >"$keys/peer.key"
wg genkey >"$keys/probe.key"
peer_pub="$(wg pubkey <"$keys/peer.key")"
probe_pub="$(wg pubkey <"$keys/probe.key")"

netns_spawn_private peer wg_pid env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$peer_if"
for _ in $(seq 50); do
    netns_enter "$wg_pid" wg show "$peer_if" >/dev/null 2>&1 && break
    sleep 0.1
done
peer_wg() { netns_enter "$wg_pid" wg "$@"; }
peer_wg set "$peer_if" private-key "$keys/peer.key" listen-port 51820 peer "$probe_pub" allowed-ips 10.77.0.2/32
netns_exec peer ip addr add 10.77.0.1/24 dev "$peer_if"
netns_exec peer ip link set "$peer_if" up

echo "== 1: wg-probe initiates, pings 10.77.0.1"
netns_exec probe "$probe" --private-key-file "$keys/probe.key" --peer-public-key "$peer_pub" \
    --bind 192.168.77.2:51821 --endpoint 192.168.77.1:51820 --tunnel-ip 10.77.0.2 --ping 10.77.0.1 --count 3 \
    --timeout 20

echo "== 2: wireguard-go initiates, pings 10.77.0.2"
# Re-adding the peer drops wireguard-go's keys from step 1, so that it has to initiate afresh.
peer_wg set "$peer_if" peer "$probe_pub" remove
peer_wg set "$peer_if" peer "$probe_pub" allowed-ips 10.77.0.2/32 endpoint 192.168.77.2:51821
netns_spawn probe probe_pid "$probe" --private-key-file "$keys/probe.key" --peer-public-key "$peer_pub" \
    --bind 192.168.77.2:51821 --tunnel-ip 10.77.0.2 --answer 5 --timeout 30
sleep 0.3
netns_exec peer ping -c 3 -i 0.3 -W 2 10.77.0.2
netns_exec peer ping -c 2 -i 0.3 -W 2 -s 1372 10.77.0.2  # 1400-byte packets: padding and a full-size payload
wait "$probe_pid"

echo "== 3: wg show on the wireguard-go side"
shown="$(peer_wg show "$peer_if")"
echo "$shown"
grep -q "latest handshake:" <<<"$shown"
grep -Eq "transfer: [0-9.]+ [KMG]?i?B received, [0-9.]+ [KMG]?i?B sent" <<<"$shown"
echo "wg-interop: pass"
