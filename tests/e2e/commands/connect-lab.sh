#!/usr/bin/env bash
# The main road, headless, in throwaway namespaces:
#   client  (192.168.77.2)  pellora-ipc, the fake backend on loopback, a private session bus with
#                           gnome-keyring, its own resolv.conf
#   relay   (192.168.77.1)  wireguard-go, tunnel side 10.8.0.1/16, forwarding to the internet host
#   net     (203.0.113.2)   iperf3, reached only through the tunnel
# login -> fetch_servers -> connect -> traffic through pellora0 -> get_connection_status -> disconnect
# -> routes and resolv.conf as before -> logout, with the session row's heartbeat and termination.
# usage: connect-lab.sh PELLORA_IPC FAKE_BACKEND        exit 0 pass, 77 skipped, anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../lab/lib/netns.sh"
ipc="${1:?usage: connect-lab.sh PELLORA_IPC FAKE_BACKEND}"
fake="${2:?usage: connect-lab.sh PELLORA_IPC FAKE_BACKEND}"

netns_require_root
for tool in wireguard-go wg iperf3 curl dbus-run-session gnome-keyring-daemon secret-tool unshare; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
[[ -c /dev/net/tun ]] || { echo "no /dev/net/tun" >&2; exit 77; }

netns_init pcl
work="$(mktemp -d)"
client_ns="$(netns_name client)"
cleanup() {
    netns_cleanup
    rm -rf "/etc/netns/$client_ns" "$work"
}
trap cleanup EXIT

netns_add client
netns_add relay
netns_add net
netns_veth relay veth0 client veth0
netns_veth relay veth1 net veth0
netns_exec relay ip addr add 192.168.77.1/24 dev veth0
netns_exec client ip addr add 192.168.77.2/24 dev veth0
netns_exec client ip route add default via 192.168.77.1
netns_exec relay ip addr add 203.0.113.1/24 dev veth1
netns_exec net ip addr add 203.0.113.2/24 dev veth0
netns_exec net ip route add 10.8.0.0/16 via 203.0.113.1
netns_exec relay sysctl -q -w net.ipv4.ip_forward=1
# `ip netns exec` binds this over /etc/resolv.conf for the client: the DNS fallback writes here.
mkdir -p "/etc/netns/$client_ns"
printf 'nameserver 192.0.2.53\n' >"/etc/netns/$client_ns/resolv.conf"
original_resolv="$(cat "/etc/netns/$client_ns/resolv.conf")"

(umask 077 && wg genkey >"$work/relay.key" && wg genkey >"$work/client.key")
relay_pub="$(wg pubkey <"$work/relay.key")"
client_pub="$(wg pubkey <"$work/client.key")"
relay_if="wgr$$"
relay_if="${relay_if:0:15}"
netns_spawn_private relay wg_pid env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$relay_if"
for _ in $(seq 50); do
    netns_enter "$wg_pid" wg show "$relay_if" >/dev/null 2>&1 && break
    sleep 0.1
done
netns_enter "$wg_pid" wg set "$relay_if" private-key "$work/relay.key" listen-port 51820 \
    peer "$client_pub" allowed-ips 10.8.0.0/16
netns_exec relay ip addr add 10.8.0.1/16 dev "$relay_if"
netns_exec relay ip link set "$relay_if" up

netns_spawn net iperf_pid sh -c "exec iperf3 -s -1 -B 203.0.113.2 >'$work/iperf-server.log' 2>&1"

cat >"$work/relays.json" <<JSON
[{"id":"6f1d2c3b-0000-4000-8000-0000000000aa","hostname":"lab-1.relay.pellora.test","region":"lab","city":"Labtown",
  "country_code":"LB","public_ip":"192.168.77.1","wireguard_port":51820,"quic_port":4433,"current_clients":1,
  "max_clients":100,"status":"online","latitude":1.5,"longitude":2.5}]
JSON
api_key="lab-api-key"
netns_spawn client fake_pid "$fake" --address 127.0.0.1 --port 18443 --relays "$work/relays.json" \
    --wg-public-key "$relay_pub" --wg-endpoint 192.168.77.1:51820 --api-key "$api_key" \
    --ca-out "$work/ca.pem" --user lab@pellora.test:lab-password
for _ in $(seq 100); do [[ -s "$work/ca.pem" ]] && break; sleep 0.1; done

# DNS and routes must never reach the host's resolver: stubs that fail force the resolv.conf fallback.
mkdir -p "$work/bin"
for stub in resolvectl systemctl; do printf '#!/bin/sh\nexit 1\n' >"$work/bin/$stub"; chmod +x "$work/bin/$stub"; done

cp "$here/client-side.sh" "$work/client-side.sh"
netns_exec client env PATH="$work/bin:$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" \
    LAB_WORK="$work" LAB_IPC="$ipc" LAB_API_KEY="$api_key" LAB_ORIGINAL_RESOLV="$original_resolv" \
    unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib && exec "$@"' sh \
    dbus-run-session -- bash "$work/client-side.sh"

grep -q "Accepted connection from 10.8." "$work/iperf-server.log" || {
    echo "the internet host never saw the tunnel address:"; cat "$work/iperf-server.log"; exit 1; }
echo "connect-lab: pass"
