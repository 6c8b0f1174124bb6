#!/usr/bin/env bash
# `sudo pellora` on a desktop where another program of the user's publishes an XSETTINGS manager
# naming a GTK module (before Pellora starts, and a new one while it runs), and another account has
# taken the old abstract instance name and a socket of its own. No process of Pellora's running as
# root may map the module or GTK or hold a connection to the display; the window process (the user)
# does load it, which shows the setting took effect. The other account's link never reaches the page,
# the user's own does. Private network and mount namespaces; an X server of its own without access
# control, so the desktop user can reach it.
#   hostile_desktop_test.sh <pellora> <pellora-xsettings-owner> <marker module>
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  exec unshare --net --mount -- xvfb-run -a -s "-screen 0 1280x1024x24 -ac" "$0" --inside "$@"
fi
shift
pellora=$1 owner=$2 marker=$3
user=65534 stranger=65533
mount --make-rprivate /
# The core runs as root and keeps its files under root's own home: an empty one of this namespace.
mount -t tmpfs -o mode=0700 tmpfs ~root
# The core's journal and its one-core lock: this namespace's own.
mount -t tmpfs tmpfs /var/lib
ip link set lo up
work=$(mktemp -d)
chmod 755 "$work"
cp /etc/resolv.conf "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
source "$(dirname "$0")/../../../lab/lib/processes.sh"
cleanup() {
  local failed=0
  lab_stop_all || failed=1
  [ -n "${bus:-}" ] && kill -- "-$bus" 2>/dev/null || true
  # The window's web processes end a moment after it and may still write their caches.
  for _ in $(seq 50); do rm -rf "$work" 2>/dev/null && return "$failed"; sleep 0.1; done
  rm -rf "$work" || true
  return "$failed"
}
trap 'lab_on_exit cleanup' EXIT
# No shell function in between, so that a background pid is the program's own.
as_user() { echo setpriv --reuid="$1" --regid="$1" --clear-groups --; }

# The desktop user's session: runtime directory, session bus, home directories.
run=$work/run
mkdir -m 0700 "$run"
mkdir -p "$work/home/data" "$work/home/cache" "$work/home/config"
chown -R "$user:$user" "$run" "$work/home"
# In a process group of its own: the services it starts for the session end with it.
HOME=$work/home setsid $(as_user "$user") dbus-daemon --session --address="unix:path=$run/bus" --nofork --nopidfile \
  --syslog-only >"$work/bus.log" 2>&1 &
bus=$!

log=$work/pellora.log
fail() { echo "FAIL: $*"; echo "--- pellora output:"; cat "$log" 2>/dev/null; exit 1; }

# The other account: the abstract name the instance once used, and a socket of its own.
$(as_user "$stranger") python3 -c '
import socket, signal
held = []
for name in ("\0org.pellora.client.instance", "\0org.pellora.client.instance.'$user'", "/tmp/org.pellora.client.instance.'$$'"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.bind(name); s.listen(8); held.append(s)
print("squatting", flush=True)
signal.pause()' >"$work/squatter.log" 2>&1 &
lab_track $!

start_manager() {
  $(as_user "$user") "$owner" "$marker" >>"$work/owner.log" 2>&1 &
  manager=$!
  lab_track "$manager"
  for _ in $(seq 50); do grep -q publishing "$work/owner.log" 2>/dev/null && return 0; sleep 0.1; done
  fail "the XSETTINGS manager did not start: $(cat "$work/owner.log")"
}
start_manager  # before Pellora

for _ in $(seq 50); do grep -q squatting "$work/squatter.log" && break; sleep 0.1; done

SUDO_UID=$user XDG_RUNTIME_DIR=$run XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
  XDG_CONFIG_HOME=$work/home/config SPDLOG_LEVEL=info,pellora_client_lib::shell=debug \
  "$pellora" >"$log" 2>&1 &
pid=$!
lab_track "$pid"
wait_for() {  # <pattern> <what>
  for _ in $(seq 300); do grep -q -- "$1" "$log" && return 0; kill -0 "$pid" 2>/dev/null || fail "pellora ended before $2"; sleep 0.1; done
  fail "no $2"
}
wait_for "command=check_for_updates" "start-up through the channel"

tree() {  # the pid and all its descendants
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1"); do tree "$p"; done
}
uid_of() { awk '/^Uid:/ {print $3}' "/proc/$1/status" 2>/dev/null; }  # effective uid
x_socket_inodes() {  # the server-side ends of the display's connections
  ss -xpn 2>/dev/null | awk -v d="/tmp/.X11-unix/X${DISPLAY#*:}" '$5 == d || $5 == "@" d {print $8}'
}
check_tree() {  # <when>
  local p root_seen=0 user_maps_marker=0 peers
  peers=" $(x_socket_inodes | tr '\n' ' ') "
  for p in $(tree "$pid"); do
    [ -r "/proc/$p/maps" ] || continue
    if [ "$(uid_of "$p")" = 0 ]; then
      root_seen=1
      grep -qF "$marker" "/proc/$p/maps" && fail "$1: root process $p ($(cat /proc/$p/comm)) maps the marker module"
      grep -q "libgtk-3" "/proc/$p/maps" && fail "$1: root process $p ($(cat /proc/$p/comm)) maps libgtk-3"
      grep -qE "libxcb\.so|libX11\.so" "/proc/$p/maps" && fail "$1: root process $p ($(cat /proc/$p/comm)) maps an X client library"
      # A connection to the display is a socket of this process whose peer is one of the server's ends.
      for inode in $(ss -xpn 2>/dev/null | awk -v pid="pid=$p," 'index($0, pid) {print $6}'); do
        case "$peers" in *" $inode "*) fail "$1: root process $p holds a connection to the display";; esac
      done
    elif grep -qF "$marker" "/proc/$p/maps"; then
      user_maps_marker=1
    fi
  done
  [ "$root_seen" = 1 ] || fail "$1: no root process in Pellora's tree (the core is missing)"
  # The check above can see a connection: the window process holds one.
  holds=0
  for inode in $(ss -xpn 2>/dev/null | awk -v pid="pid=$pid," 'index($0, pid) {print $6}'); do
    case "$peers" in *" $inode "*) holds=1;; esac
  done
  [ "$holds" = 1 ] || fail "$1: the window process's display connection is not visible to the check"
  [ "$user_maps_marker" = 1 ] || return 1
  return 0
}
[ "$(uid_of "$pid")" = "$user" ] || fail "the window process runs as uid $(uid_of "$pid"), not $user"
ok=0
for _ in $(seq 50); do if check_tree "manager before start-up"; then ok=1; break; fi; sleep 0.2; done
[ "$ok" = 1 ] || fail "the window process never loaded the module: the hostile setting did not take effect"
echo "manager before start-up: only the user's processes map the module; no root process touches the display"

lab_stop_pid "$manager"
start_manager  # while Pellora runs
sleep 2
check_tree "manager while running" || fail "the window process lost the module"
echo "manager while running: the same"

# The other account's link, even pointed at the user's runtime directory, goes nowhere near the page.
set +e
$(as_user "$stranger") env XDG_RUNTIME_DIR="$run" PATH=/usr/bin:/bin "$pellora" "pellora://auth/callback?code=stranger" \
  >"$work/stranger.out" 2>&1 </dev/null &
stranger_pid=$!
lab_track "$stranger_pid"
set -e
link="pellora://auth/callback?code=hostile-e2e"
$(as_user "$user") env XDG_RUNTIME_DIR="$run" "$pellora" "$link" || fail "the user's own launch did not hand its link over"
wait_for "Event delivered event=oauth-callback" "the user's link on the page"
sleep 1
[ "$(grep -c "Deep link received" "$log")" = 1 ] || fail "expected exactly the user's delivery"
grep -q "code=stranger" "$log" && fail "the other account's link reached the instance"
echo "links: the user's reached the page, the other account's did not"

kill -TERM "$pid"
lab_wait "$pid" pellora || fail "pellora crashed"
[ "$LAB_STATUS" = 0 ] || fail "exit status $LAB_STATUS after SIGTERM"
echo "PASS"
