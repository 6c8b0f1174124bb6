#!/usr/bin/env bash
# The window's exit status tells a crashed core from a clean one. A stand-in core beside a copy of
# pellora sends its ready line, reads the channel until the window closes it, then dies of SIGSEGV
# (or exits 0); the window, quit with SIGTERM, must end with 1 and name the core's status (or with 0).
#   private-session.sh core_crash_window_test.sh <pellora>
set -euo pipefail
pellora=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
cp "$pellora" "$work/pellora"
log=$work/pellora.log
fail() { echo "FAIL: $*"; echo "--- pellora output:"; cat "$log"; exit 1; }

for ending in crash clean; do
  cat >"$work/pellora-core" <<CORE
#!/bin/bash
printf '{"ready":true}\n' >&0
cat <&0 >/dev/null
[ $ending = crash ] && kill -SEGV \$\$
exit 0
CORE
  chmod 755 "$work/pellora-core"
  HOME=$work XDG_DATA_HOME=$work/data SPDLOG_LEVEL=info,pellora_client_lib::shell=debug "$work/pellora" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q "command=get_auth_state" "$log" && break; sleep 0.1; done
  grep -q "command=get_auth_state" "$log" || { kill "$pid"; fail "the page never started ($ending)"; }
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  if [ "$ending" = crash ]; then
    [ "$status" = 1 ] || fail "exit status $status after the core crashed"
    grep -q "The core ended with a failure.*status=139" "$log" || fail "the core's crash is not named"
    echo "crashed core: the window ended with 1 and named the core's status"
  else
    [ "$status" = 0 ] || fail "exit status $status after a clean core"
    echo "clean core: the window ended with 0"
  fi
done
echo "PASS"
