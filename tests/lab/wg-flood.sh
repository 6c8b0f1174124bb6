#!/usr/bin/env bash
# Our responder under a flood of handshake initiations with a valid mac1, sent from another port of the
# peer's namespace (the peer's own address, as behind a NAT): wireguard-go's own handshake toward us
# gets our cookie in answer to its first initiation, and its retry carrying that cookie completes at
# once, so it sends at most two. One round at 10,000 initiations a second, one as fast as the flooder
# can send; WG_FLOOD_RATES="R ..." picks others (0: full rate).
# usage: wg-flood.sh PATH_TO_WG_PROBE          exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
probe="${1:?usage: wg-flood.sh PATH_TO_WG_PROBE}"
read -r -a flood_rates <<<"${WG_FLOOD_RATES:-10000 0}"
lab_require_tools tcpdump
wg_lab_up

# Datagrams the probe's namespace dropped for a full socket receive buffer.
rcvbuf_errors() { netns_exec probe awk '$1 == "Udp:" && $2 ~ /^[0-9]/ {print $6}' /proc/net/snmp; }

# RATE ROUND: one handshake of wireguard-go toward a fresh probe while the flood runs.
flood_round() {
    local rate="$1" round="$2" initiations="$keys/initiations-$2.log" drops_before sent started
    netns_spawn peer tcpdump_pid sh -c "exec tcpdump -l -n -i veth0 \
        'src host 192.168.77.1 and udp src port 51820 and udp[8] = 1' >'$initiations' 2>/dev/null"
    # shellcheck disable=SC2046
    netns_spawn probe probe_pid sh -c 'exec "$@" 2>"$0"' "$keys/probe-$round.err" "$probe" $(probe_args) \
        --answer 3 --timeout 40
    netns_spawn peer flood_pid "$probe" flood 192.168.77.2:51821 "$probe_pub" "$rate" 40
    sleep 2  # the flood is running and tcpdump is listening
    drops_before="$(rcvbuf_errors)"

    echo "== round $round: wireguard-go initiates toward the flooded probe (rate $rate a second, 0: full)"
    peer_wg set "$peer_if" peer "$probe_pub" allowed-ips 10.77.0.2/32 endpoint 192.168.77.2:51821
    started=$SECONDS
    netns_exec peer ping -c 3 -i 0.3 -w 30 10.77.0.2
    echo "handshake and pings took $((SECONDS - started)) s"
    lab_await "$probe_pid" wg-probe 60 && [[ $LAB_STATUS == 0 ]] || { tail -n 20 "$keys/probe-$round.err" >&2; exit 1; }
    echo "receive-buffer drops at the probe during the round: $(($(rcvbuf_errors) - drops_before))"
    lab_stop_pid "$flood_pid"
    sleep 0.5  # tcpdump writes out its last lines
    lab_stop_pid "$tcpdump_pid"
    # The next round begins a handshake of its own.
    peer_wg set "$peer_if" peer "$probe_pub" remove

    sent="$(grep -c "UDP" "$initiations" || true)"
    echo "wireguard-go sent $sent handshake initiations"
    [[ "$sent" -ge 1 && "$sent" -le 2 ]] || { echo "FAIL: the retry carrying our cookie did not get through at once" >&2; exit 1; }
}

round=0
for rate in "${flood_rates[@]}"; do
    flood_round "$rate" "$((++round))"
done
echo "wg-flood: pass"
