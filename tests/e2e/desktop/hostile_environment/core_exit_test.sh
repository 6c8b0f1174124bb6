#!/usr/bin/env bash
# The core ends as soon as its orderly shutdown is done, even while the update check waits on a name
# server that never answers: after Quit (SIGTERM to the window), SIGHUP and kill -9 of the window, the
# core is gone within a few seconds (a lookup alone would hold it 10 s and more), with the exit status
# of its orderly shutdown. Private network and mount namespaces with their own resolv.conf and settings.
#   core_exit_test.sh <pellora>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "${1:-}" in
  --inside) shift ;;
  *) exec unshare --net --mount -- xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inside "$@" ;;
esac
pellora=$1

mount --make-rprivate /
mount -t tmpfs -o mode=0700 tmpfs ~root
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/cache
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- pellora output:"; tail -n 30 "$work/pellora.log" 2>/dev/null; exit 1; }

printf 'nameserver 127.0.0.53\noptions timeout:5 attempts:2\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
: >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
# A name server that takes every question and answers none.
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.53", 53))
print("swallowing", flush=True)
while True: s.recv(4096)' >"$work/dns.log" 2>&1 &
pids+=($!)
# shellcheck source=../../../lab/lib/core-overlays.sh
. "$here/../../../lab/lib/core-overlays.sh"
core_overlays_mount "$work/overlay"
core_dns_stubs
printf 'PELLORA_UPDATE_URL=https://updates.never-answers.test\nPELLORA_GEOLOCATION_URL=http://127.0.0.1:9\nPELLORA_GEOLOCATION_FALLBACK_URL=http://127.0.0.1:9\n' \
  >/etc/default/pellora
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"

for end in quit hangup kill-window; do
  : >"$work/pellora.log"
  env -u PKEXEC_UID -u SUDO_UID HOME="$work/home" dbus-run-session -- "$pellora" >"$work/pellora.log" 2>&1 &
  session=$!
  pids+=($session)
  for _ in $(seq 300); do grep -q "Checking for updates" "$work/pellora.log" && break; sleep 0.1; done
  grep -q "Checking for updates" "$work/pellora.log" || fail "$end: no update check"
  window=$(pgrep -P "$session" -x -f "$pellora") || fail "$end: no window process"
  core=$(pgrep -P "$window" -f pellora-core) || fail "$end: no core"
  sleep 1  # the lookup is under way
  case "$end" in
    quit) kill -TERM "$window" ;;
    hangup) kill -HUP "$window" ;;
    kill-window) kill -9 "$window" ;;
  esac
  for _ in $(seq 50); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$core" 2>/dev/null && fail "$end: the core still runs 5 s after the window ended"
  grep -q "Shutting down" "$work/pellora.log" || fail "$end: no orderly shutdown"
  status=0
  wait "$session" || status=$?
  # The window's status says how its core ended; a killed window has none to give.
  [[ "$end" == kill-window || "$status" == 0 ]] || fail "$end: pellora ended with status $status"
  echo "$end: the core ended within 5 s"
done
echo "PASS"
