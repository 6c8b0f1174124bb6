#!/usr/bin/env bash
# Our responder under a flood of handshake initiations with a valid mac1 (10,000 a second from another
# port of the peer's namespace): wireguard-go's own handshake toward us gets our cookie in answer to its
# first initiation, and its retry carrying that cookie completes at once, so it sends at most two.
# usage: wg-flood.sh PATH_TO_WG_PROBE          exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
probe="${1:?usage: wg-flood.sh PATH_TO_WG_PROBE}"
flood_rate="${WG_FLOOD_RATE:-10000}"
lab_require_tools tcpdump
wg_lab_up

initiations="$keys/initiations.log"
netns_spawn peer tcpdump_pid sh -c "exec tcpdump -l -n -i veth0 \
    'src host 192.168.77.1 and udp src port 51820 and udp[8] = 1' >'$initiations' 2>/dev/null"
# shellcheck disable=SC2046
netns_spawn probe probe_pid sh -c 'exec "$@" 2>"$0"' "$keys/probe.err" "$probe" $(probe_args) --answer 3 --timeout 45
netns_spawn peer flood_pid "$probe" flood 192.168.77.2:51821 "$probe_pub" "$flood_rate" 45
sleep 2  # the flood is running and tcpdump is listening

echo "== wireguard-go initiates toward the flooded probe ($flood_rate initiations/s)"
peer_wg set "$peer_if" peer "$probe_pub" allowed-ips 10.77.0.2/32 endpoint 192.168.77.2:51821
started=$SECONDS
netns_exec peer ping -c 3 -i 0.3 -w 30 10.77.0.2
echo "handshake and pings took $((SECONDS - started)) s"
wait "$probe_pid" || { tail -n 20 "$keys/probe.err" >&2; exit 1; }
sleep 0.5  # tcpdump writes out its last lines

sent="$(grep -c "UDP" "$initiations" || true)"
echo "wireguard-go sent $sent handshake initiations"
[[ "$sent" -ge 1 && "$sent" -le 2 ]] || { echo "FAIL: the retry carrying our cookie did not get through at once" >&2; exit 1; }
echo "wg-flood: pass"
