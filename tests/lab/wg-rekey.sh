#!/usr/bin/env bash
# Our initiator pings wireguard-go once a second for longer than REKEY_AFTER_TIME (120 s): the engine
# must rekey on its own, and not one echo request may be lost across the key change.
# usage: wg-rekey.sh PATH_TO_WG_PROBE            exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
probe="${1:?usage: wg-rekey.sh PATH_TO_WG_PROBE}"
wg_lab_up

# shellcheck disable=SC2046
out="$(netns_exec probe "$probe" $(probe_args) --endpoint 192.168.77.1:51820 --ping 10.77.0.1 --count 130 \
    --timeout 150)"
grep -v "echo reply" <<<"$out"
grep -Eq "wg-probe: ([2-9]|[1-9][0-9]+) handshakes" <<<"$out" || { echo "no rekey seen" >&2; exit 1; }
peer_wg show "$peer_if" | grep -E "latest handshake|transfer"
echo "wg-rekey: pass"
