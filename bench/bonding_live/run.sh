#!/usr/bin/env bash
# The bonded tunnel against the single best link, in the bonding lab (tests/lab/lib/bonding-lab.sh),
# by hand. All in one run:
#   Speed:     eth0 shaped to 50 Mbit/s and wlan0 to 5 Mbit/s (tbf both ways), wwan0 disabled;
#              bonded iperf3 up and down beside a direct tunnel over eth0 alone, and the sum 55 Mbit/s.
#   Redundant: 10% random loss on eth0 (nftables, both ways), unshaped; UDP iperf3 at 4 Mbit/s
#              through the bonded tunnel beside the direct tunnel over the same lossy eth0.
#   CPU:       the engine process's user+system time per GB moved, bonded Speed vs direct.
# The TCP runs first go WARMUP seconds unmeasured (iperf3 --omit), on both sides alike: the Speed
# weights follow each path's measured send rate and round-trip time, and from the even split at
# connect they take ~15 s to settle on the paths' rates. What those seconds carried is printed too.
# usage: run.sh PELLORA_TUNNEL TEST_AGGREGATOR [SECONDS=5] [WARMUP=20]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lab_lib="$here/../../tests/lab/lib"
source "$lab_lib/netns.sh"
source "$lab_lib/wg-lab.sh"
source "$lab_lib/tunnel-lab.sh"
source "$lab_lib/bonding-lab.sh"
engine="${1:?usage: run.sh PELLORA_TUNNEL TEST_AGGREGATOR [SECONDS]}"
bonding_lab_up "${2:?usage: run.sh PELLORA_TUNNEL TEST_AGGREGATOR [SECONDS]}"
seconds="${3:-5}"
warmup="${4:-20}"
ticks_per_second="$(getconf CLK_TCK)"
results="$lab/results.tsv"
: >"$results"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
engine_pid() { pgrep -P "$1" -f pellora-tunnel || echo "$1"; }

shape() {  # CLIENT_IF GATEWAY_IF RATE
    netns_exec client tc qdisc add dev "$1" root tbf rate "$3" burst 32kb latency 40ms
    netns_exec gateway tc qdisc add dev "$2" root tbf rate "$3" burst 32kb latency 40ms
}
unshape() {
    netns_exec client tc qdisc del dev "$1" root 2>/dev/null || true
    netns_exec gateway tc qdisc del dev "$2" root 2>/dev/null || true
}
lossy_eth0() {
    netns_exec gateway nft add table inet lossy
    netns_exec gateway nft add chain inet lossy forward '{ type filter hook forward priority 0; }'
    netns_exec gateway nft add rule inet lossy forward ip saddr 192.168.11.2 numgen random mod 10 == 0 drop
    netns_exec gateway nft add rule inet lossy forward ip daddr 192.168.11.2 numgen random mod 10 == 0 drop
}

# NAME SIDE DIRECTION [iperf3 args]: one iperf3 run, one result line (Mbit/s, lost %, CPU s per GB
# over everything moved, Mbit/s during the warm-up).
measure() {
    local name="$1" side="$2" direction="$3" reverse=() pid before after
    shift 3
    [[ $direction == down ]] && reverse=(-R)
    pid="tool_pid_$name"
    pid="$(engine_pid "${!pid}")"
    local _
    # Over the 10%-lossy direct link iperf3's own control connection now and then gives up; the
    # run is repeated then, and its error shown.
    for _ in 1 2 3; do
        before="$(cpu_ticks "$pid")"
        netns_exec client iperf3 -c 10.200.0.2 -t "$seconds" "${reverse[@]}" "$@" -J >"$lab/iperf.json" || true
        python3 -c 'import json,sys; run = json.load(open(sys.argv[1]))
sys.exit(0 if "sum_received" in run.get("end", {}) else print("iperf3 failed:", run.get("error"), file=sys.stderr) or 1)' \
            "$lab/iperf.json" && break
    done
    after="$(cpu_ticks "$pid")"
    python3 - "$lab/iperf.json" "$side" "$direction" "$((after - before))" "$ticks_per_second" >>"$results" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
received = run["end"]["sum_received"]
lost = received.get("lost_percent", 0.0)
cpu = int(sys.argv[4]) / int(sys.argv[5])
warm = [i["sum"] for i in run["intervals"] if i["sum"].get("omitted")]
gb = (received["bytes"] + sum(i["bytes"] for i in warm)) / 1e9
warm_mbits = sum(i["bytes"] for i in warm) * 8 / sum(i["seconds"] for i in warm) / 1e6 if warm else 0.0
print(f"{sys.argv[2]}\t{sys.argv[3]}\t{received['bits_per_second'] / 1e6:.1f}\t{lost:.3f}\t{cpu / gb if gb else 0:.3f}"
      f"\t{warm_mbits:.1f}")
PY
    tail -1 "$results"
}

start_engine() {  # NAME [bonding mode]
    local args
    if [[ -n ${2:-} ]]; then
        # shellcheck disable=SC2207
        args=($(bonding_engine_args "$2"))
    else
        # shellcheck disable=SC2207
        args=($(bonding_engine_args Speed | sed 's/ --bonding-mode.*//'))
    fi
    tool_start "$1" "$lab/bin-ok:$PATH" "$engine" "${args[@]}"
    [[ $(tool_cmd "$1" connect) == *'"ok":true'* ]] || { echo "connect failed" >&2; cat "$lab/$1.log" >&2; exit 1; }
    # Up to 15 s for three answers: over the lossy link the first handshake can take a retry (5 s).
    netns_exec client ping -c 3 -i 0.3 -w 15 10.200.0.2 >/dev/null
}
disable_wwan0() {
    local id
    id="$(tool_cmd "$1" bonding_status | python3 -c 'import json,sys; print([c["id"] for c in json.load(sys.stdin)["result"] if c["name"] == "wwan0"][0])')"
    tool_cmd "$1" "toggle_channel $id false" >/dev/null
}

echo "== Speed over 50 + 5 Mbit/s"
shape eth0 ge0 50mbit
shape wlan0 gw0 5mbit
aggregator_start speed --weight eth0=10 --weight wlan0=1
start_engine direct
for direction in up down; do measure direct direct "$direction" -O "$warmup"; done
tool_stop direct
start_engine speed Speed
disable_wwan0 speed
sleep 1
for direction in up down; do measure speed speed "$direction" -O "$warmup"; done
tool_stop speed
aggregator_stop
unshape eth0 ge0
unshape wlan0 gw0

echo "== Redundant with 10% loss on eth0"
lossy_eth0
aggregator_start redundant
start_engine lossy_direct
for direction in up down; do measure lossy_direct lossy_direct "$direction" -u -b 4M -l 1200; done
tool_stop lossy_direct
start_engine redundant Redundant
disable_wwan0 redundant
sleep 1
for direction in up down; do measure redundant redundant "$direction" -u -b 4M -l 1200; done
tool_stop redundant
aggregator_stop

python3 - "$results" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    side, direction, mbits, lost, cpu, warm = line.split("\t")
    rows[(side, direction)] = (float(mbits), float(lost), float(cpu), float(warm))
print("\nside/direction          Mbit/s   lost %   CPU s/GB   warm-up Mbit/s")
for (side, direction), (mbits, lost, cpu, warm) in rows.items():
    print(f"{side + ' ' + direction:22s} {mbits:8.1f} {lost:8.3f} {cpu:10.3f} {warm:10.1f}")
print()
for direction in ("up", "down"):
    speed, direct = rows[("speed", direction)], rows[("direct", direction)]
    print(f"Speed {direction}: {speed[0] / 55.0:.2f} of the 55 Mbit/s sum, {speed[0] / direct[0]:.2f} x the best single link;"
          f" CPU per GB bonded/direct {speed[2] / direct[2] if direct[2] else float('nan'):.2f};"
          f" during the warm-up {speed[3] / 55.0:.2f} of the sum, {speed[3] / direct[3] if direct[3] else float('nan'):.2f} x")
for direction in ("up", "down"):
    red, single = rows[("redundant", direction)], rows[("lossy_direct", direction)]
    print(f"Redundant {direction}: {red[1]:.3f} % lost end to end beside {single[1]:.3f} % on the single lossy link")
PY
