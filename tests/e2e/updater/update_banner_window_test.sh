#!/usr/bin/env bash
# The update banner in the real window against the real core, end to end: a signed-in session on the
# fake backend, the fake update site over TLS announcing a newer version, then the banner's Download
# (progress events while the installer streams in), "Install & Restart", and pkexec (a stub in
# /usr/local/bin, the first directory of the core's own search path) handed "dpkg -i <the downloaded
# file>". Then an update site whose name never resolves (a silent name server): the Account tab shows
# the running check, its failure, and "Check for Updates" running again. The core's settings come from
# /etc/default/pellora. Private network and mount namespaces (overlays over those two directories, a
# tmpfs /tmp), its own X server, session bus and keyring.
#   update_banner_window_test.sh <pellora> <fake-backend> <fake-update-site> <pellora-x-screenshot> <shots dir>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "${1:-}" in
  --session) shift; stage=session ;;
  --inside) shift; stage=inside ;;
  *) exec unshare --net --mount -- "$0" --inside "$@" ;;
esac
pellora=$1 backend=$2 site=$3 screenshot=$4 shots=$5

if [[ "$stage" == inside ]]; then
  mount --make-rprivate /
  mount -t tmpfs tmpfs /tmp
  work=$(mktemp -d)
  # shellcheck source=../../lab/lib/core-overlays.sh
  . "$here/../../lab/lib/core-overlays.sh"
  core_overlays_mount "$work/overlay"
  core_dns_stubs
  cp /etc/resolv.conf "$work/resolv.conf"
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  # As root the core keeps its files under root's own home: a tmpfs here, never the machine's.
  mount -t tmpfs -o mode=0700 tmpfs ~root
  mount -t tmpfs tmpfs /var/lib
  mount -t tmpfs -o mode=0755 tmpfs /var/cache
  ip link set lo up
  WORK="$work" xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" --session "$@"
  exit $?
fi

work=$WORK
mkdir -p "$work/home" "$work/data" "$shots"
export HOME=$work/home
# An instance socket of its own: under /run/user/0 another root window would take this launch over.
export XDG_RUNTIME_DIR=$work/run
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
log=$work/pellora.log
source "$here/../../lab/lib/processes.sh"
trap 'lab_on_exit lab_stop_all' EXIT
fail() { echo "FAIL: $*"; echo "--- pellora output:"; tail -n 40 "$log" 2>/dev/null || true; exit 1; }
wait_for() {  # <file> <pattern> <what>
  for _ in $(seq 1 300); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no $3"
}

api_key=update-banner-key
"$backend" --address 127.0.0.1 --port 18443 --api-key "$api_key" --ca-out "$work/backend-ca.pem" \
  --user banner@pellora.test:banner-password >"$work/backend.log" 2>&1 &
lab_track $!
"$site" --port 18444 --ca-out "$work/site-ca.pem" --latest 9.9.9 --file pellora_9.9.9_amd64.deb \
  --size 4194304 --chunk 65536 --pause-ms 60 >"$work/site.log" 2>&1 &
lab_track $!
wait_for "$work/backend.log" "listening" "fake backend"
wait_for "$work/site.log" "listening" "fake update site"

# A session already signed in: the tokens of a password sign-in, in the private keyring.
printf 'keyring-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.1
done
tokens=$(BACKEND_CA="$work/backend-ca.pem" API_KEY="$api_key" python3 - <<'PY'
import json, os, ssl, urllib.request
request = urllib.request.Request(
    "https://127.0.0.1:18443/auth/v1/token?grant_type=password",
    data=json.dumps({"email": "banner@pellora.test", "password": "banner-password"}).encode(),
    headers={"apikey": os.environ["API_KEY"], "Content-Type": "application/json"})
answer = json.load(urllib.request.urlopen(request, context=ssl.create_default_context(cafile=os.environ["BACKEND_CA"])))
print(answer["access_token"], answer["refresh_token"])
PY
)
read -r access refresh <<<"$tokens"
printf '%s' "$access" | secret-tool store --label="Pellora access_token" xdg:schema org.pellora.client.Secret \
  service pellora account access_token
printf '%s' "$refresh" | secret-tool store --label="Pellora refresh_token" xdg:schema org.pellora.client.Secret \
  service pellora account refresh_token

# The polkit launcher, as a stub that records what it was asked to run.
cat >/usr/local/bin/pkexec <<STUB
#!/bin/sh
for a in "\$@"; do printf '%s\n' "\$a"; done >"$work/pkexec.args"
STUB
chmod 0755 /usr/local/bin/pkexec

start_pellora() {  # <update site URL>: sets pellora_pid
  cat >/etc/default/pellora <<SETTINGS
PELLORA_BACKEND_URL=https://127.0.0.1:18443
PELLORA_BACKEND_API_KEY=$api_key
PELLORA_BACKEND_CA_FILE=$work/backend-ca.pem
PELLORA_UPDATE_URL=$1
PELLORA_UPDATE_CA_FILE=$work/site-ca.pem
PELLORA_GEOLOCATION_URL=http://127.0.0.1:9
PELLORA_GEOLOCATION_FALLBACK_URL=http://127.0.0.1:9
SETTINGS
  : >"$log"
  env -u PKEXEC_UID -u SUDO_UID XDG_DATA_HOME="$work/data" \
    SPDLOG_LEVEL=info,pellora_client_lib::shell=debug "$pellora" >"$log" 2>&1 &
  pellora_pid=$!
  lab_track "$pellora_pid"
}
stop_pellora() {
  kill -TERM "$pellora_pid"
  lab_wait "$pellora_pid" pellora || fail "pellora crashed"
  [[ "$LAB_STATUS" == 0 ]] || fail "exit status $LAB_STATUS after SIGTERM"
}

# Once the dashboard is up: the window, focused; sets X Y WIDTH HEIGHT.
find_window() {
  wait_for "$log" "command=get_connection_status" "dashboard"
  local window
  window="$(xdotool search --sync --onlyvisible --name '^Pellora$' | head -n 1)"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool windowfocus --sync "$window"
  sleep 2
}
# A click at window coordinates; the pointer leaves the window after.
at() { xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1; sleep 0.3; xdotool mousemove 0 0; }

start_pellora https://127.0.0.1:18444

wait_for "$log" "Update check complete update_available=true latest=9.9.9" "update check"
find_window
"$screenshot" "$shots/update-banner.png" || fail "no screenshot"
# The action button sits at the banner's right end, just before the dismiss button.
click() { at "$((WIDTH - 70))" 52; }

click
wait_for "$log" "command=download_update" "download_update from the banner"
wait_for "$log" "event=update-download-progress" "progress events in the window"
sleep 1
"$screenshot" "$shots/update-downloading.png" || fail "no screenshot"
wait_for "$log" "Download complete" "finished download"
installer="/var/cache/pellora-updates/pellora_9.9.9_amd64.deb"
[[ "$(stat -c %s "$installer")" == 4194304 ]] || fail "the installer has the wrong size"
[[ "$(stat -c %a "$(dirname "$installer")")" == 700 ]] || fail "the download directory is not private"
delivered=$(grep -c "Event delivered event=update-download-progress" "$log")
(( delivered > 1 )) || fail "only $delivered progress events reached the window"
echo "download: $delivered progress events delivered to the window"
sleep 1
"$screenshot" "$shots/update-install-ready.png" || fail "no screenshot"

click
wait_for "$log" "command=install_update" "install_update from the banner"
wait_for "$log" "Launching installer" "installer launch"
wait_for "$work/pkexec.args" "$installer" "pkexec call"
[[ "$(tr '\n' ' ' <"$work/pkexec.args")" == "dpkg -i $installer " ]] || fail "pkexec got: $(cat "$work/pkexec.args")"
echo "install: pkexec dpkg -i $installer"
grep -q "Package installed" "$log" || wait_for "$log" "Package installed" "reaped installer"

stop_pellora
echo "screenshots: $shots/update-banner.png $shots/update-downloading.png $shots/update-install-ready.png"

# The update site's name never resolves: the check ends within its limit, the Account tab says so.
# A name server that takes every query and never answers, and a resolver told to wait long for it.
python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53)); time.sleep(600)' &
lab_track $!
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$work/resolv.conf"
start_pellora https://update.pellora.test
wait_for "$log" "Checking for updates url=\"https://update.pellora.test" "update check"
find_window
at 34 164   # the sidebar's settings
sleep 1
at 830 53   # the Account tab
sleep 1
"$screenshot" "$shots/update-check-running.png" || fail "no screenshot"
wait_for "$log" "Update check failed" "end of the update check"  # well within the 30 s of wait_for
took() {  # seconds from the first "Checking for updates" to the first "Update check failed"
  python3 - "$log" <<'PY'
import re, sys, datetime
lines = open(sys.argv[1]).read().splitlines()
stamp = lambda text: datetime.datetime.fromisoformat(next(l for l in lines if text in l).split()[0].rstrip("Z"))
print(round((stamp("Update check failed") - stamp("Checking for updates")).total_seconds(), 1))
PY
}
echo "update check: failed after $(took) s: $(grep -o 'Update check failed error=.*' "$log" | head -n 1)"
sleep 1
"$screenshot" "$shots/update-check-failed.png" || fail "no screenshot"
at 797 497  # "Check for Updates"
for _ in $(seq 50); do (( $(grep -c "command=check_for_updates" "$log") >= 2 )) && break; sleep 0.1; done
(( $(grep -c "command=check_for_updates" "$log") >= 2 )) || fail "Check for Updates sent no check"
sleep 1
"$screenshot" "$shots/update-check-again.png" || fail "no screenshot"
for _ in $(seq 300); do (( $(grep -c "Update check failed" "$log") >= 2 )) && break; sleep 0.1; done
(( $(grep -c "Update check failed" "$log") >= 2 )) || fail "the second check did not end"
stop_pellora
echo "screenshots: $shots/update-check-running.png $shots/update-check-failed.png $shots/update-check-again.png"
echo "PASS"
