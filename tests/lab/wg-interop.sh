#!/usr/bin/env bash
# Our WireGuard engine (wg-probe) against wireguard-go, in two throwaway namespaces joined by a veth:
#   1. the probe initiates and pings wireguard-go's tunnel address;
#   2. wireguard-go initiates toward the probe, whose responder answers, and pings the probe (small
#      and near-MTU packets);
#   3. `wg show` on the wireguard-go side shows the handshake and the transfer counts.
# usage: wg-interop.sh PATH_TO_WG_PROBE          exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
probe="${1:?usage: wg-interop.sh PATH_TO_WG_PROBE}"
wg_lab_up

echo "== 1: wg-probe initiates, pings 10.77.0.1"
# shellcheck disable=SC2046
netns_exec probe "$probe" $(probe_args) --endpoint 192.168.77.1:51820 --ping 10.77.0.1 --count 3 --timeout 20

echo "== 2: wireguard-go initiates, pings 10.77.0.2"
# Re-adding the peer drops wireguard-go's keys from step 1, so that it has to initiate afresh.
peer_wg set "$peer_if" peer "$probe_pub" remove
peer_wg set "$peer_if" peer "$probe_pub" allowed-ips 10.77.0.2/32 endpoint 192.168.77.2:51821
# shellcheck disable=SC2046
netns_spawn probe probe_pid "$probe" $(probe_args) --answer 5 --timeout 30
sleep 0.3
netns_exec peer ping -c 3 -i 0.3 -W 2 10.77.0.2
netns_exec peer ping -c 2 -i 0.3 -W 2 -s 1372 10.77.0.2  # 1400-byte packets: padding and a full-size payload
lab_await "$probe_pid" wg-probe 60 && [[ $LAB_STATUS == 0 ]] || { echo "wg-probe ended with $LAB_STATUS" >&2; exit 1; }

echo "== 3: wg show on the wireguard-go side"
shown="$(peer_wg show "$peer_if")"
echo "$shown"
grep -q "latest handshake:" <<<"$shown"
grep -Eq "transfer: [0-9.]+ [KMG]?i?B received, [0-9.]+ [KMG]?i?B sent" <<<"$shown"
echo "wg-interop: pass"
