#!/usr/bin/env bash
# The real executable with the real bundle on its own X server and session bus, inside private
# network and mount namespaces (resolv.conf is a copy), with a runtime directory of its own for the
# instance socket:
# the page's start-up commands arrive in order, the sign-in screen is captured, and a deep link
# handed over by a second process reaches the page as exactly one "oauth-callback".
#   real_window_test.sh <pellora> <pellora-x-screenshot> <screenshot.png>
set -euo pipefail
# The display and the session bus start inside the namespaces, so that what the bus starts (the
# keyring) lives there too.
case "${1:-}" in
  --session) shift ;;
  --inside)
    shift
    mount --make-rprivate /
    # As root the preference files go to root's own home, whatever HOME says: give it an empty one.
    mount -t tmpfs -o mode=0700 tmpfs ~root
    # The core's journal and its one-core lock: this namespace's own.
    mount -t tmpfs tmpfs /var/lib
    cp /etc/resolv.conf ~root/resolv.conf
    mount --bind ~root/resolv.conf /etc/resolv.conf
    ip link set lo up
    exec "$(dirname "$0")/with-display.sh" "$0" --session "$@" ;;
  *) exec unshare --net --mount -- "$0" --inside "$@" ;;
esac
pellora=$1 screenshot=$2 picture=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
log=$work/pellora.log
HOME=$work XDG_DATA_HOME=$work/data SPDLOG_LEVEL=info,pellora_client_lib::shell=debug "$pellora" >"$log" 2>&1 &
pid=$!

fail() { echo "FAIL: $*"; echo "--- pellora output:"; cat "$log"; kill "$pid" 2>/dev/null || true; exit 1; }
wait_for() {  # <pattern> <what>
  for _ in $(seq 1 300); do grep -q -- "$1" "$log" && return 0; kill -0 "$pid" 2>/dev/null || fail "pellora ended before $2"; sleep 0.1; done
  fail "no $2"
}

wait_for "command=check_for_updates" "check_for_updates"
order=$(grep -o "Command received command=[a-z_]*" "$log" | sed 's/.*=//' | grep -E '^(get_auth_state|load_preferences|check_for_updates)$' | tr '\n' ' ')
[ "$order" = "get_auth_state load_preferences check_for_updates " ] || fail "start-up order was: $order"
echo "start-up commands in order: $order"

sleep 2  # the sign-in screen's first paint
"$screenshot" "$picture" || fail "no screenshot"
echo "screenshot: $picture"

link="pellora://auth/callback?code=e2e-one-time-code"
"$pellora" "$link" || fail "the second process did not hand its link over"
wait_for "Event delivered event=oauth-callback" "oauth-callback delivery"
sleep 1
[ "$(grep -c "Deep link received" "$log")" = 1 ] || fail "expected one delivery"
[ "$(grep -c "Event delivered event=oauth-callback" "$log")" = 1 ] || fail "expected exactly one oauth-callback"
grep -qF 'Deep link received urls="[\"pellora://auth/callback\"]"' "$log" \
  || fail "the deep-link line should list the URL without its query"
# The sign-in screen answers the event with finish_oauth_flow: proof the page itself heard it, once.
wait_for "command=finish_oauth_flow" "finish_oauth_flow from the page"
[ "$(grep -c "command=finish_oauth_flow" "$log")" = 1 ] || fail "the page heard the callback more than once"
if grep -q "e2e-one-time-code" "$log"; then fail "the one-time code reached the log"; fi
echo "deep link: one oauth-callback, no code in the log"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
echo "PASS"
