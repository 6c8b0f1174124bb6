# shellcheck shell=bash
# The bonding lab: a multi-homed client, the aggregator and wireguard-go on the relay. Source after
# netns.sh, wg-lab.sh and tunnel-lab.sh (for its helpers; its own topology is not built).
#
#   client  eth0 192.168.11.2/24, wlan0 192.168.12.2/24, wwan0 192.168.13.2/24, each to the gateway
#           and each with its own default route: main-table defaults with metrics 100/600/700 and one
#           policy table per source address, as NetworkManager sets up a multi-homed host. Also a
#           dummy0 (a portless bridge here) with only an IPv6 address and a tun9 (IPv4, but a tunnel): neither gets a channel.
#           IPv6 is off on the veths. pellora-tunnel runs here, tunnel address 10.99.0.2.
#   gateway ge0/gw0/gc0 .1 of those subnets | g1 192.168.20.1/24, forwarding.
#   relay   r0 192.168.20.2/24 | r1 10.200.0.1/24; wireguard-go "wgrelay" on 51820 (10.99.0.1/24);
#           test-aggregator on 192.168.20.2:51830 forwarding to 127.0.0.1:51820.
#   internet i0 10.200.0.2/24: iperf3 server.
#
#   bonding_lab_up AGGREGATOR      build it all; sets lab, client_ns, wg_pid, relay_pub
#   aggregator_start MODE [ARGS..] start the aggregator with MODE and extra arguments, afresh
#   aggregator_restart MODE        start it again with the channel table and sequences it saved
#   aggregator_stop                stop it
#   agg_cmd LINE                   one control line to the aggregator, its one answer line
#   bonding_engine_args MODE       pellora-tunnel arguments for a bonded connection in MODE

BONDING_SUBNETS=(eth0:11:ge0:100 wlan0:12:gw0:600 wwan0:13:gc0:700)

bonding_lab_up() {
    aggregator_bin="$1"
    netns_require_root
    lab_require_tools wireguard-go wg nsenter unshare ping iperf3 tc nft python3
    [[ -c /dev/net/tun ]] || lab_cannot_run "no /dev/net/tun"

    netns_init pbond
    lab="$(mktemp -d)"
    trap 'lab_on_exit tunnel_lab_cleanup' EXIT
    mkdir -p "$lab/keys" "$lab/state"
    (umask 077 && wg genkey >"$lab/keys/relay.key" && wg genkey >"$lab/keys/client.key")
    relay_pub="$(wg pubkey <"$lab/keys/relay.key")"
    echo "$relay_pub" >"$lab/keys/relay.pub"
    client_pub="$(wg pubkey <"$lab/keys/client.key")"
    extra_peer_address=""

    local ns entry name net gw metric
    for ns in client gateway relay internet; do netns_add "$ns"; done
    client_ns="$(netns_name client)"
    mkdir -p "/etc/netns/$client_ns"
    TUNNEL_LAB_ETC+=("/etc/netns/$client_ns")
    printf 'nameserver 192.0.2.53\noptions timeout:1\n' >"/etc/netns/$client_ns/resolv.conf"
    netns_exec client sysctl -qw net.ipv6.conf.default.disable_ipv6=1
    netns_exec gateway sysctl -qw net.ipv4.ip_forward=1
    for entry in "${BONDING_SUBNETS[@]}"; do
        IFS=: read -r name net gw metric <<<"$entry"
        netns_veth client "$name" gateway "$gw"
        netns_exec client ip addr add "192.168.$net.2/24" dev "$name"
        netns_exec client ip route add default via "192.168.$net.1" dev "$name" metric "$metric"
        netns_exec client ip route add default via "192.168.$net.1" dev "$name" table "1$net"
        netns_exec client ip rule add from "192.168.$net.2" table "1$net"
        netns_exec gateway ip addr add "192.168.$net.1/24" dev "$gw"
    done
    netns_exec client sysctl -qw net.ipv6.conf.all.disable_ipv6=0
    # This kernel has no dummy driver: a bridge without ports stands in for it.
    netns_exec client ip link add dummy0 type bridge
    netns_exec client sysctl -qw net.ipv6.conf.dummy0.disable_ipv6=0
    netns_exec client ip addr add fd00:99::2/64 dev dummy0 nodad
    netns_exec client ip link set dummy0 up
    netns_exec client ip tuntap add tun9 mode tun
    netns_exec client ip addr add 10.9.0.1/24 dev tun9
    netns_exec client ip link set tun9 up

    netns_veth gateway g1 relay r0
    netns_veth relay r1 internet i0
    netns_exec gateway ip addr add 192.168.20.1/24 dev g1
    netns_exec gateway ip route add 10.200.0.0/24 via 192.168.20.2
    netns_exec relay ip addr add 192.168.20.2/24 dev r0
    netns_exec relay ip addr add 10.200.0.1/24 dev r1
    netns_exec relay ip route add default via 192.168.20.1
    netns_exec relay sysctl -qw net.ipv4.ip_forward=1
    netns_exec internet ip addr add 10.200.0.2/24 dev i0
    netns_exec internet ip route add default via 10.200.0.1

    relay_start
    netns_spawn internet iperf_pid iperf3 -s -B 10.200.0.2 --forceflush --logfile "$lab/iperf3-server.log"
    tunnel_lab_stubs
    local _
    for _ in $(seq 50); do
        netns_exec internet sh -c 'ss -ltn | grep -q ":5201 "' && return 0
        sleep 0.1
    done
    echo "iperf3 did not come up" >&2
    exit 1
}

aggregator_start() {
    rm -f "$lab/aggregator.state"
    aggregator_restart "$@"
}

aggregator_restart() {
    local mode="$1"
    shift
    rm -f "$lab/agg.in" "$lab/agg.out"
    mkfifo "$lab/agg.in" "$lab/agg.out"
    exec {agg_to}<>"$lab/agg.in" {agg_from}<>"$lab/agg.out"
    ip netns exec "$(netns_name relay)" sh -c "$NETNS_GUARD" sh "$NETNS_HOST_NET" "$aggregator_bin" \
        --listen 192.168.20.2:51830 --wireguard 127.0.0.1:51820 --mode "$mode" --seed 7 \
        --state "$lab/aggregator.state" "$@" <"$lab/agg.in" >"$lab/agg.out" 2>>"$lab/aggregator.log" &
    agg_pid=$!
    lab_track "$agg_pid"
    local ready
    read -r -t 10 ready <&"$agg_from" && [[ $ready == ready ]] || { echo "aggregator did not start" >&2; exit 1; }
}

aggregator_stop() {
    echo quit >&"$agg_to"
    lab_wait "$agg_pid" "the test aggregator" || exit 1
    exec {agg_to}>&- {agg_from}<&-
}

agg_cmd() {
    local reply
    echo "$1" >&"$agg_to"
    read -r -t 10 reply <&"$agg_from" || { echo "no answer from the aggregator to '$1'" >&2; return 1; }
    echo "$reply"
}

bonding_engine_args() {
    echo --private-key-file "$lab/keys/client.key" --peer-public-key-file "$lab/keys/relay.pub" \
        --endpoint 192.168.20.2:51820 --assigned-ip 10.99.0.2 \
        --resolv-conf /etc/resolv.conf --journal "$lab/state/system-changes.json" \
        --bonding-mode "$1" --bonding-port 51830 --bonding-session-token 0f3c2a9e-51b4-4c1e-9d3a-7b2e6f1a8c40
}
