# shellcheck shell=bash
# The tunnel lab: four namespaces in a line. Source after netns.sh and wg-lab.sh.
#
#   client  c0 192.168.10.2/24, default via the gateway; IPv6 off so that nothing but our own
#           traffic enters a tunnel. The engine (pellora-tunnel) runs here, tunnel address 10.99.0.2.
#   gateway g0 192.168.10.1/24 | g1 192.168.20.1/24, forwarding; it also routes 10.200.0.0/24 to the
#           relay, so a packet that slipped past the tunnel would still reach the internet host.
#   relay   r0 192.168.20.2/24 | r1 10.200.0.1/24, forwarding; wireguard-go "wgrelay" 10.99.0.1/24,
#           UDP 192.168.20.2:51820.
#   internet i0 10.200.0.2/24: iperf3 server, and a DNS responder answering every A query with
#           10.200.0.80.
#
#   tunnel_lab_up [EXTRA_PEER_ADDRESS]
#                        build it all; EXTRA_PEER_ADDRESS (e.g. 10.99.0.3) adds a second relay peer
#                        with its own key "extra". Sets lab (a temp dir with keys/, state/, bin-ok/,
#                        bin-fail/, calls.log), client_ns, wg_pid (for peer_wg), relay_pub.
#                        With TUNNEL_LAB_DUAL_STACK=1 the client keeps IPv6 instead: c0 fd10::2/64,
#                        default via the gateway's fd10::1; the gateway is the IPv6 internet host
#                        2001:db8:600::1 (TCP 8080 open) and the uplink's DNS server 192.168.10.1
#                        (every A answer 10.200.0.81), which the client's resolv.conf names.
#   relay_start          start (or restart) wireguard-go on the relay and configure it
#   relay_stop           stop it
#   tool_start NAME PATH_DIRS BIN ARGS...
#                        start BIN in the client namespace with PATH=PATH_DIRS, stdin/stdout on FIFOs;
#                        its stderr goes to $lab/NAME.log
#   tool_cmd NAME LINE   send one control line, print the one answer line
#   tool_stop NAME       send quit and wait for the exit; fails unless the exit status is 0
#   engine_args [JOURNAL] the pellora-tunnel arguments every lab run shares (keys, endpoint, address,
#                        resolv.conf path; the journal of system changes is $lab/state/JOURNAL)
#   client_routes        `ip -4 route show` in the client, sorted

TUNNEL_LAB_ETC=()

tunnel_lab_up() {
    local extra_peer="${1:-}"
    netns_require_root
    lab_require_tools wireguard-go wg nsenter unshare ping iperf3 tcpdump dig python3

    netns_init ptun
    lab="$(mktemp -d)"
    trap 'lab_on_exit tunnel_lab_cleanup' EXIT
    mkdir -p "$lab/keys" "$lab/state"
    (umask 077 && wg genkey >"$lab/keys/relay.key" && wg genkey >"$lab/keys/client.key" &&
        wg genkey >"$lab/keys/extra.key")
    relay_pub="$(wg pubkey <"$lab/keys/relay.key")"
    echo "$relay_pub" >"$lab/keys/relay.pub"
    client_pub="$(wg pubkey <"$lab/keys/client.key")"
    extra_pub="$(wg pubkey <"$lab/keys/extra.key")"
    extra_peer_address="$extra_peer"

    local ns
    for ns in client gateway relay internet; do netns_add "$ns"; done
    client_ns="$(netns_name client)"
    # `ip netns exec` bind-mounts these over /etc/resolv.conf: the engine's writes land here.
    mkdir -p "/etc/netns/$client_ns"
    TUNNEL_LAB_ETC+=("/etc/netns/$client_ns")
    printf 'nameserver 192.0.2.53\noptions timeout:1\n' >"/etc/netns/$client_ns/resolv.conf"

    if [[ ${TUNNEL_LAB_DUAL_STACK:-0} != 1 ]]; then
        netns_exec client sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    fi
    netns_veth client c0 gateway g0
    netns_veth gateway g1 relay r0
    netns_veth relay r1 internet i0
    netns_exec client ip addr add 192.168.10.2/24 dev c0
    netns_exec client ip route add default via 192.168.10.1
    netns_exec gateway ip addr add 192.168.10.1/24 dev g0
    netns_exec gateway ip addr add 192.168.20.1/24 dev g1
    netns_exec gateway ip route add 10.200.0.0/24 via 192.168.20.2
    netns_exec gateway sysctl -qw net.ipv4.ip_forward=1
    netns_exec relay ip addr add 192.168.20.2/24 dev r0
    netns_exec relay ip addr add 10.200.0.1/24 dev r1
    netns_exec relay ip route add default via 192.168.20.1
    netns_exec relay sysctl -qw net.ipv4.ip_forward=1
    netns_exec internet ip addr add 10.200.0.2/24 dev i0
    netns_exec internet ip route add default via 10.200.0.1

    [[ ${TUNNEL_LAB_DUAL_STACK:-0} == 1 ]] && tunnel_lab_dual_stack
    relay_start
    netns_spawn internet iperf_pid iperf3 -s -B 10.200.0.2 --forceflush --logfile "$lab/iperf3-server.log"
    netns_spawn internet dns_pid python3 "$(dirname "${BASH_SOURCE[0]}")/dns_responder.py" 10.200.0.2 10.200.0.80
    tunnel_lab_stubs
    local _
    for _ in $(seq 50); do
        netns_exec internet sh -c 'ss -ltn | grep -q ":5201 " && ss -lun | grep -q "10.200.0.2:53 "' && return 0
        sleep 0.1
    done
    echo "internet services did not come up" >&2
    exit 1
}

tunnel_lab_dual_stack() {
    netns_exec client ip addr add fd10::2/64 dev c0 nodad
    netns_exec client ip -6 route add default via fd10::1
    netns_exec gateway ip addr add fd10::1/64 dev g0 nodad
    netns_exec gateway ip addr add 2001:db8:600::1/128 dev lo
    printf 'nameserver 192.168.10.1\noptions timeout:1\n' >"/etc/netns/$client_ns/resolv.conf"
    netns_spawn gateway uplink_dns_pid python3 "$(dirname "${BASH_SOURCE[0]}")/dns_responder.py" 192.168.10.1 10.200.0.81
    netns_spawn gateway ipv6_host_pid python3 -c 'import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("2001:db8:600::1", 8080)); s.listen(16)
while True: s.accept()[0].close()'
    local _
    for _ in $(seq 50); do
        netns_exec gateway sh -c 'ss -ltn | grep -q "\[2001:db8:600::1\]:8080 " && ss -lun | grep -q "192.168.10.1:53 "' && return 0
        sleep 0.1
    done
    echo "uplink services did not come up" >&2
    exit 1
}

# bin-ok: resolvectl and systemctl succeed; bin-fail: they fail. Both record their argument lists,
# one call a line, arguments joined by "|".
tunnel_lab_stubs() {
    local dir name status
    for dir in ok fail; do
        mkdir -p "$lab/bin-$dir"
        status=0
        [[ $dir == fail ]] && status=1
        for name in resolvectl systemctl; do
            printf '#!/bin/sh\n{ printf "%%s" "${0##*/}"; for a in "$@"; do printf "|%%s" "$a"; done; echo; } >>"%s"\nexit %s\n' \
                "$lab/calls.log" "$status" >"$lab/bin-$dir/$name"
            chmod 755 "$lab/bin-$dir/$name"
        done
    done
    : >"$lab/calls.log"
}

tunnel_lab_cleanup() {
    local dir failed=0
    netns_cleanup || failed=1
    for dir in "${TUNNEL_LAB_ETC[@]}"; do rm -rf "$dir"; done
    rmdir /etc/netns 2>/dev/null || true
    [[ -n ${lab:-} ]] && rm -rf "$lab"
    return "$failed"
}

relay_start() {
    netns_spawn_private relay wg_pid env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgrelay
    local _
    for _ in $(seq 50); do
        peer_wg show wgrelay >/dev/null 2>&1 && break
        sleep 0.1
    done
    peer_wg set wgrelay private-key "$lab/keys/relay.key" listen-port 51820 \
        peer "$client_pub" allowed-ips 10.99.0.2/32
    if [[ -n $extra_peer_address ]]; then
        peer_wg set wgrelay peer "$extra_pub" allowed-ips "$extra_peer_address/32"
    fi
    netns_exec relay ip addr add 10.99.0.1/24 dev wgrelay
    netns_exec relay ip link set wgrelay up
}

relay_stop() { lab_stop_pid "$wg_pid"; }

tool_start() {
    local name="$1" path_dirs="$2"
    shift 2
    mkfifo "$lab/$name.in" "$lab/$name.out"
    # Opened read-write here so that neither side's open blocks; the fds stay with this shell.
    local to from
    exec {to}<>"$lab/$name.in" {from}<>"$lab/$name.out"
    printf -v "tool_to_$name" '%s' "$to"
    printf -v "tool_from_$name" '%s' "$from"
    # As netns_spawn, but the redirections must sit on the background command itself: bash gives an
    # asynchronous command /dev/null as stdin unless that command redirects it.
    ip netns exec "$(netns_name client)" sh -c "$NETNS_GUARD" sh "$NETNS_HOST_NET" env PATH="$path_dirs" "$@" \
        <"$lab/$name.in" >"$lab/$name.out" 2>"$lab/$name.log" &
    lab_track $!
    printf -v "tool_pid_$name" '%s' "$!"
}

tool_cmd() {
    local name="$1" line="$2" to from reply
    to="tool_to_$name"
    from="tool_from_$name"
    echo "$line" >&"${!to}"
    if ! read -r -t 30 reply <&"${!from}"; then
        echo "no answer from $name to '$line'; its log:" >&2
        cat "$lab/$name.log" >&2
        return 1
    fi
    echo "$reply"
}

tool_stop() {
    local name="$1" pid status=0
    pid="tool_pid_$name"
    tool_cmd "$name" quit >/dev/null
    lab_wait "${!pid}" "$name" || true
    status=$LAB_STATUS
    if [[ $status -ne 0 ]]; then
        echo "$name exited with status $status; its log:" >&2
        cat "$lab/$name.log" >&2
        return 1
    fi
}

engine_args() {
    echo --private-key-file "$lab/keys/client.key" --peer-public-key-file "$lab/keys/relay.pub" \
        --endpoint 192.168.20.2:51820 --assigned-ip 10.99.0.2 \
        --resolv-conf /etc/resolv.conf --journal "$lab/state/${1:-journal.json}"
}

client_routes() { netns_exec client ip -4 route show | sed 's/ *$//' | sort; }
