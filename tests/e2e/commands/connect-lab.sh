#!/usr/bin/env bash
# The main road, headless, in throwaway namespaces:
#   client  (192.168.77.2)  pellora-ipc, the fake backend on loopback, a private session bus with
#                           gnome-keyring, its own resolv.conf
#   relay   (192.168.77.1)  wireguard-go, tunnel side 10.8.0.1/16, forwarding to the internet host
#   net     (203.0.113.2)   iperf3, reached only through the tunnel
# login -> fetch_servers -> connect -> traffic through pellora0 -> get_connection_status -> disconnect
# -> routes and resolv.conf as before -> connect, the relay socket destroyed -> the error state with
# everything undone -> the same for a relay whose every answer is dropped and for a bonded connection
# with no aggregator -> a relay whose first answers are lost still connects -> logout, with the
# session row's heartbeat and termination.
# usage: connect-lab.sh PELLORA_IPC FAKE_BACKEND        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../lab/lib/netns.sh"
source "$here/../../lab/lib/wg-lab.sh"
source "$here/../../lab/lib/app-lab.sh"
ipc="${1:?usage: connect-lab.sh PELLORA_IPC FAKE_BACKEND}"
fake="${2:?usage: connect-lab.sh PELLORA_IPC FAKE_BACKEND}"

netns_require_root
lab_require_tools wireguard-go wg iperf3 curl dbus-run-session gnome-keyring-daemon secret-tool unshare nft

app_lab_init pcl
app_lab_up wgr

netns_spawn net iperf_pid sh -c "exec iperf3 -s -1 -B 203.0.113.2 >'$work/iperf-server.log' 2>&1"

cat >"$work/relays.json" <<JSON
[{"id":"6f1d2c3b-0000-4000-8000-0000000000aa","hostname":"lab-1.relay.pellora.test","region":"lab","city":"Labtown",
  "country_code":"LB","public_ip":"192.168.77.1","wireguard_port":51820,"quic_port":4433,"current_clients":1,
  "max_clients":100,"status":"online","latitude":1.5,"longitude":2.5}]
JSON
api_key="lab-api-key"
app_lab_backend "$fake" "$api_key" lab@pellora.test:lab-password
app_lab_stubs

cp "$here/client-side.sh" "$here/../../lab/lib/app-lab.sh" "$work/"
netns_exec client env PATH="$work/bin:$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" \
    LAB_WORK="$work" LAB_IPC="$ipc" LAB_API_KEY="$api_key" LAB_ORIGINAL_RESOLV="$original_resolv" \
    unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib && mount -t tmpfs -o mode=0700 tmpfs ~root && exec "$@"' sh \
    dbus-run-session -- bash "$work/client-side.sh"

grep -q "Accepted connection from 10.8." "$work/iperf-server.log" || {
    echo "the internet host never saw the tunnel address:"; cat "$work/iperf-server.log"; exit 1; }
echo "connect-lab: pass"
