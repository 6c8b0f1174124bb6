# shellcheck shell=bash
# The WireGuard lab: namespace "peer" runs wireguard-go at 10.77.0.1 (UDP 192.168.77.1:51820),
# namespace "probe" holds 192.168.77.2 for wg-probe, tunnel address 10.77.0.2. Source after netns.sh.
#
#   wg_lab_up            build it all; sets keys, peer_if, peer_pub, probe_pub, wg_pid
#   peer_wg ARGS...      `wg` on the wireguard-go side
#   probe_args           the wg-probe arguments every run shares

wg_lab_up() {
    netns_require_root
    lab_require_tools wireguard-go wg nsenter unshare ping

    netns_init pwg
    keys="$(mktemp -d)"
    trap 'lab_on_exit wg_lab_cleanup' EXIT

    peer_if="wgp$$"
    peer_if="${peer_if:0:15}"
    netns_add peer
    netns_add probe
    netns_veth peer veth0 probe veth0
    netns_exec peer ip addr add 192.168.77.1/24 dev veth0
    netns_exec probe ip addr add 192.168.77.2/24 dev veth0

    (umask 077 && wg genkey >"$keys/peer.key" && wg genkey >"$keys/probe.key")
    peer_pub="$(wg pubkey <"$keys/peer.key")"
    probe_pub="$(wg pubkey <"$keys/probe.key")"

    netns_spawn_private peer wg_pid env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$peer_if"
    local _
    for _ in $(seq 50); do
        netns_enter "$wg_pid" wg show "$peer_if" >/dev/null 2>&1 && break
        sleep 0.1
    done
    peer_wg set "$peer_if" private-key "$keys/peer.key" listen-port 51820 peer "$probe_pub" allowed-ips 10.77.0.2/32
    netns_exec peer ip addr add 10.77.0.1/24 dev "$peer_if"
    netns_exec peer ip link set "$peer_if" up
}

wg_lab_cleanup() {
    local failed=0
    netns_cleanup || failed=1
    rm -rf "$keys"
    return "$failed"
}

peer_wg() { netns_enter "$wg_pid" wg "$@"; }

probe_args() {
    echo --private-key-file "$keys/probe.key" --peer-public-key "$peer_pub" --bind 192.168.77.2:51821 --tunnel-ip 10.77.0.2
}
