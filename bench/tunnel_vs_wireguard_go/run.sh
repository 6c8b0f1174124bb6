#!/usr/bin/env bash
# Our engine against wireguard-go as the client, in the tunnel lab (tests/lab/lib/tunnel-lab.sh), by hand:
#   client A: wireguard-go in the client namespace, configured by `wg`, with the engine's routes
#             (relay/32 via the gateway, 0.0.0.0/1 and 128.0.0.0/1 into the tunnel), tunnel address 10.99.0.3;
#   client B: pellora-tunnel, tunnel address 10.99.0.2;
#   the same wireguard-go relay and iperf3 server for both, one client up at a time, A and B taking
#   turns each run. Single-stream iperf3 up and down; the client's CPU is the engine process's user+system
#   time over the iperf3 run.
# usage: run.sh PELLORA_TUNNEL [RUNS=3] [SECONDS=5]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab_lib="$here/../../tests/lab/lib"
source "$lab_lib/netns.sh"
source "$lab_lib/wg-lab.sh"
source "$lab_lib/tunnel-lab.sh"
engine="${1:?usage: run.sh PELLORA_TUNNEL [RUNS] [SECONDS]}"
runs="${2:-3}"
seconds="${3:-5}"
tunnel_lab_up 10.99.0.3
ticks_per_second="$(getconf CLK_TCK)"
results="$lab/results.tsv"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# UDP datagrams a namespace dropped for a full socket receive buffer: what limits a bursty sender here.
rcvbuf_errors() { netns_exec "$1" awk '$1 == "Udp:" && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }

# SIDE PID DIRECTION: one iperf3 run, one result line.
measure() {
    local side="$1" pid="$2" direction="$3" reverse=() before after
    [[ $direction == down ]] && reverse=(-R)
    local relay_before client_before relay_after client_after
    relay_before="$(rcvbuf_errors relay)"
    client_before="$(rcvbuf_errors client)"
    before="$(cpu_ticks "$pid")"
    netns_exec client iperf3 -c 10.200.0.2 -t "$seconds" "${reverse[@]}" -J >"$lab/iperf.json"
    after="$(cpu_ticks "$pid")"
    relay_after="$(rcvbuf_errors relay)"
    client_after="$(rcvbuf_errors client)"
    python3 - "$lab/iperf.json" "$side" "$direction" "$((after - before))" "$ticks_per_second" \
        "$((relay_after - relay_before))" "$((client_after - client_before))" >>"$results" <<'EOF'
import json, sys
end = json.load(open(sys.argv[1]))["end"]
received = end["sum_received"]
cpu = int(sys.argv[4]) / int(sys.argv[5])
print(f"{sys.argv[2]}\t{sys.argv[3]}\t{received['bits_per_second'] / 1e6:.1f}\t{cpu:.2f}"
      f"\t{cpu / (received['bytes'] / 1e9):.3f}\t{end['sum_sent'].get('retransmits', '-')}\t{sys.argv[6]}\t{sys.argv[7]}")
EOF
    tail -1 "$results"
}

wireguard_go_client() {
    netns_spawn_private client wga_pid env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgclient
    local _
    for _ in $(seq 50); do
        netns_enter "$wga_pid" wg show wgclient >/dev/null 2>&1 && break
        sleep 0.1
    done
    netns_enter "$wga_pid" wg set wgclient private-key "$lab/keys/extra.key" \
        peer "$relay_pub" endpoint 192.168.20.2:51820 allowed-ips 0.0.0.0/0
    netns_exec client ip addr add 10.99.0.3/32 dev wgclient
    netns_exec client ip link set wgclient mtu 1420 up
    netns_exec client ip route add 192.168.20.2/32 via 192.168.10.1
    netns_exec client ip route add 0.0.0.0/1 dev wgclient
    netns_exec client ip route add 128.0.0.0/1 dev wgclient
    netns_exec client ping -c 2 -i 0.2 -W 2 10.200.0.2 >/dev/null
}

wireguard_go_client_down() {
    lab_stop_pid "$wga_pid"  # the interface and its /1 routes go with it
    netns_exec client ip route delete 192.168.20.2/32
}

# shellcheck disable=SC2207
args=($(engine_args))
printf 'side\tdirection\tMbit/s\tcpu_s\tcpu_s_per_GB\tretransmits\trelay_drops\tclient_drops\n' >"$results"
cat "$results"
for run in $(seq "$runs"); do
    echo "== run $run"
    wireguard_go_client
    measure wireguard-go "$wga_pid" up
    measure wireguard-go "$wga_pid" down
    wireguard_go_client_down

    tool_start "bench$run" "$lab/bin-ok:$PATH" "$engine" "${args[@]}"
    reply="$(tool_cmd "bench$run" connect)"
    [[ $reply == *'"ok":true'* ]] || { echo "connect failed: $reply" >&2; exit 1; }
    netns_exec client ping -c 2 -i 0.2 -W 2 10.200.0.2 >/dev/null
    pid_var="tool_pid_bench$run"
    measure pellora "${!pid_var}" up
    measure pellora "${!pid_var}" down
    tool_cmd "bench$run" disconnect >/dev/null
    tool_stop "bench$run"
done

echo
python3 - "$results" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
def median(side, direction, key):
    return statistics.median(float(r[key]) for r in rows if r["side"] == side and r["direction"] == direction)
print(f"{'direction':<10}{'wg-go Mbit/s':>14}{'pellora Mbit/s':>16}{'ratio':>8}"
      f"{'wg-go CPU s/GB':>16}{'pellora CPU s/GB':>18}{'ratio':>8}")
for direction in ("up", "down"):
    wt, pt = median("wireguard-go", direction, "Mbit/s"), median("pellora", direction, "Mbit/s")
    wc, pc = median("wireguard-go", direction, "cpu_s_per_GB"), median("pellora", direction, "cpu_s_per_GB")
    print(f"{direction:<10}{wt:>14.1f}{pt:>16.1f}{pt / wt:>8.2f}{wc:>16.3f}{pc:>18.3f}{pc / wc:>8.2f}")
print(f"medians of {len(rows) // 4} runs each; ratios are pellora / wireguard-go "
      "(targets: throughput >= 1.0, CPU per GB <= 0.7)")
EOF
