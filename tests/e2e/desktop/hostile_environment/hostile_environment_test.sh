#!/usr/bin/env bash
# The core started with a hostile environment of the desktop user's, both ways a core starts: by the
# window running as root (`sudo -E pellora`), and on its own as pkexec would start it but with the
# whole environment kept. OPENSSL_CONF names a marker module, PATH leads to a marker iptables, and
# PELLORA_UPDATE_URL and PELLORA_UPDATE_CA_FILE name a site and trust of the user's. No marker may
# ever run as root, and the update check must go to the configured site with the configured trust.
# Private network and mount namespaces with the settings file of their own; an X server without access
# control, so that the desktop user's window can reach it.
#   hostile_environment_test.sh <pellora> <pellora-core> <fake-update-site> <marker module>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
case "${1:-}" in
  --inside) shift ;;
  *) exec unshare --net --mount -- xvfb-run -a -s "-screen 0 1024x768x24 -ac" "$0" --inside "$@" ;;
esac
pellora=$1 core=$2 site=$3 marker_module=$4
desktop_user=65534

mount --make-rprivate /
mount -t tmpfs -o mode=0700 tmpfs ~root
mount -t tmpfs tmpfs /var/lib
ip link set lo up
work=$(mktemp -d)
chmod 0755 "$work"
# shellcheck source=../../../lab/lib/core-overlays.sh
. "$here/../../../lab/lib/core-overlays.sh"
core_overlays_mount "$work/overlay"
core_dns_stubs

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 30 "$f"; done; exit 1; }
wait_for() {  # <file> <pattern> <what>
  for _ in $(seq 1 300); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no $3"
}

# The configured site, and the user's own.
"$site" --port 18444 --ca-out "$work/site-ca.pem" --latest 9.9.9 --file pellora_9.9.9_amd64.deb \
  --size 1024 >"$work/site.log" 2>&1 &
pids+=($!)
"$site" --port 18555 --ca-out "$work/users-ca.pem" --latest 6.6.6 --file pellora_6.6.6_amd64.deb \
  --size 1024 >"$work/users-site.log" 2>&1 &
pids+=($!)
wait_for "$work/site.log" "listening" "configured update site"
wait_for "$work/users-site.log" "listening" "the user's update site"
cat >/etc/default/pellora <<SETTINGS
PELLORA_UPDATE_URL=https://127.0.0.1:18444
PELLORA_UPDATE_CA_FILE=$work/site-ca.pem
PELLORA_GEOLOCATION_URL=http://127.0.0.1:9
PELLORA_GEOLOCATION_FALLBACK_URL=http://127.0.0.1:9
SETTINGS

# What the desktop user controls: a directory of theirs with the markers.
user=$work/user
mkdir -p "$user/bin"
cp "$marker_module" "$user/marker.so"
: >"$user/marker.so.log"
: >"$user/markers.log"
chmod 0666 "$user/marker.so.log" "$user/markers.log"
cat >"$user/openssl.cnf" <<CNF
openssl_conf = marker_init
[marker_init]
providers = marker_providers
[marker_providers]
marker = marker_section
[marker_section]
module = $user/marker.so
activate = 1
CNF
cat >"$user/bin/iptables" <<MARK
#!/bin/sh
echo "marker iptables uid=\$(id -u)" >>"$user/markers.log"
exec /usr/sbin/iptables "\$@"
MARK
chmod 0755 "$user/bin/iptables"
cp "$work/users-ca.pem" "$user/ca.pem"
chown -R "$desktop_user:$desktop_user" "$user"
chown 0:0 "$user/marker.so.log" "$user/markers.log"
hostile=(OPENSSL_CONF="$user/openssl.cnf" PATH="$user/bin:$PATH" LD_LIBRARY_PATH="$user"
         PELLORA_UPDATE_URL=https://127.0.0.1:18555 PELLORA_UPDATE_CA_FILE="$user/ca.pem"
         GIO_EXTRA_MODULES="$user" TMPDIR="$user")

# The markers work: the user's own OpenSSL run loads the module, the user's PATH finds the iptables.
setpriv --reuid=$desktop_user --regid=$desktop_user --clear-groups env "${hostile[@]}" sh -c 'openssl version >/dev/null 2>&1; iptables -V >/dev/null 2>&1' || true
grep -q "marker uid=65534" "$user/marker.so.log" || fail "the OpenSSL marker never loads, so its absence proves nothing"
grep -q "marker iptables uid=65534" "$user/markers.log" || fail "the iptables marker never runs"

# Start path 1: `sudo -E pellora`: the window, root until it has started the core, then the user's.
run=$work/run
mkdir -m 0700 "$run"
mkdir -p "$work/home/data" "$work/home/cache" "$work/home/config"
chown -R "$desktop_user:$desktop_user" "$run" "$work/home"
env "${hostile[@]}" SUDO_UID=$desktop_user XDG_RUNTIME_DIR="$run" XDG_DATA_HOME="$work/home/data" \
  XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config" SPDLOG_LEVEL=info \
  "$pellora" >"$work/window.log" 2>&1 &
window_pid=$!
pids+=($window_pid)
wait_for "$work/window.log" "Update check complete" "update check from the window's core"
kill -TERM "$window_pid"
wait "$window_pid" || true

# Start path 2: the core alone, as pkexec starts it, but with the whole environment left in place.
env "${hostile[@]}" PKEXEC_UID=$desktop_user XDG_RUNTIME_DIR="$run" python3 "$here/drive_core.py" "$core" >"$work/core.log" 2>&1 || fail "the core ended badly"

for log in "$work/window.log" "$work/core.log"; do
  grep -q 'Checking for updates url="https://127.0.0.1:18444/' "$log" || fail "$log: not the configured update site"
  grep -q "Update check complete update_available=true latest=9.9.9" "$log" || fail "$log: not the configured trust"
  ! grep -q "18555" "$log" || fail "$log: the user's update site was used"
done
! grep -q "uid=0 " "$user/marker.so.log" || fail "a root process loaded the user's OpenSSL module: $(cat "$user/marker.so.log")"
! grep -q "uid=0$" "$user/markers.log" || fail "root ran the user's iptables: $(cat "$user/markers.log")"
echo "markers as root: none; update site and trust: the configured ones, both start paths"
echo "PASS"
