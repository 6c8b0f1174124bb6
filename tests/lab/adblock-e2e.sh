#!/usr/bin/env bash
# The ad blocker end to end: pellora-ipc as the core with the real proxy, headless Chromium browsing
# a local HTTPS origin through it. Private network and mount namespaces; root's home, the run
# directory, the trust store and /etc/hosts are private copies, so nothing of the host changes.
#   adblock-e2e.sh <pellora-ipc>
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  exec unshare --net --mount -- "$0" --inside "$@"
fi
shift
ipc=$1
here=$(cd "$(dirname "$0")" && pwd)
mount --make-rprivate /
work=$(mktemp -d)
source "$here/lib/processes.sh"
cleanup() { local failed=0; lab_stop_all || failed=1; rm -rf "$work"; return "$failed"; }
trap 'lab_on_exit cleanup' EXIT
fail() { echo "FAIL: $*"; [ -f "$work/ipc.out" ] && { echo "--- pellora-ipc:"; cat "$work/ipc.out"; }; exit 1; }
ip link set lo up
# The origin on a LAN address of the namespace: the proxy never connects to this machine's loopback.
lan=10.77.0.1
ip link add lan0 type veth peer name lan1
ip addr add "$lan/24" dev lan0
ip link set lan0 up
ip link set lan1 up

mkdir -p "$work/root" "$work/local-ca" "$work/certs" "$work/run" "$work/data"
mount --bind "$work/root" /root
mount --bind "$work/local-ca" /usr/local/share/ca-certificates
cp -a /etc/ssl/certs/. "$work/certs/"
mount --bind "$work/certs" /etc/ssl/certs
cp /etc/hosts "$work/hosts"
echo "$lan site.example ad.doubleclick.net" >>"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
export HOME=/root XDG_RUNTIME_DIR=$work/run
chmod 700 "$work/run"

# The origin's own authority joins the (private) system store, which the proxy trusts upstream.
port=8443
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Lab CA" \
  -keyout "$work/ca.key" -out "$work/local-ca/lab-ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=site.example" \
  -keyout "$work/origin.key" -out "$work/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:site.example,DNS:ad.doubleclick.net\n' >"$work/san.ext"
openssl x509 -req -in "$work/origin.csr" -CA "$work/local-ca/lab-ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/san.ext" -out "$work/origin.crt" 2>/dev/null
update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates for the lab authority"
/usr/bin/python3 "$here/lib/https_origin.py" "$work/origin.crt" "$work/origin.key" "$port" "$work/origin.log" "$lan" &
lab_track $!

dbus-daemon --session --address="unix:path=$work/run/bus" --fork --print-pid >"$work/bus.pid"
lab_track "$(cat "$work/bus.pid")"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus"

mkfifo "$work/ipc.in"
# A low descriptor limit, soft and hard: the proxy's bound must leave the undo steps their share.
prlimit --nofile=384:384 "$ipc" --no-tunnel --memory-keyring --adblock "$work/data" <"$work/ipc.in" >"$work/ipc.out" 2>&1 &
ipc_pid=$!
lab_track "$ipc_pid"
exec 7>"$work/ipc.in"
sent=0
call() {  # <command> [args-json]: its answer line lands in $reply (no subshell: $sent must count)
  if [ -n "${2:-}" ]; then echo "$1 $2" >&7; else echo "$1" >&7; fi
  sent=$((sent + 1))
  for _ in $(seq 1 600); do
    if [ "$(grep -c '^{"command"' "$work/ipc.out")" -ge "$sent" ]; then
      reply=$(grep '^{"command"' "$work/ipc.out" | sed -n "${sent}p")
      return
    fi
    sleep 0.1
  done
  fail "no answer to $1"
}
browse() {  # the page's DOM after load, through the proxy
  chromium --headless --no-sandbox --disable-gpu --proxy-server=http://127.0.0.1:9898 \
    --virtual-time-budget=5000 --dump-dom "https://site.example:$port/" 2>/dev/null
}
mode() { gsettings get org.gnome.system.proxy mode; }
quic_rule() { iptables -S OUTPUT | grep -c Pellora-BlockQUIC || true; }

ok() { grep -q '"ok":true' <<<"$reply"; }
call install_adblock_ca; ok || fail "install_adblock_ca: $reply"
call enable_adblock; ok || fail "enable_adblock: $reply"
[ "$(mode)" = "'manual'" ] || fail "desktop proxy mode after enable: $(mode)"
[ "$(quic_rule)" = 1 ] || fail "no QUIC rule after enable"
echo "enabled: desktop proxy manual, QUIC rule in place"

dom=$(browse)
grep -q 'id="content"' <<<"$dom" || fail "the page did not load through the proxy: $dom"
grep -q "ad.js" "$work/origin.log" && fail "the ad script reached the origin"
grep -q "<title>lab page</title>" <<<"$dom" || fail "the ad script ran"
grep -q '<style id="pellora-cosmetic">' <<<"$dom" || fail "no hiding rules injected into the page: $dom"
call get_adblock_stats
stats=$reply
grep -q '"requests_blocked":[1-9]' <<<"$stats" || fail "not counted: $stats"
grep -q 'ad.doubleclick.net' <<<"$stats" || fail "the blocked URL is not listed: $stats"
echo "blocked and hidden: $stats"

call add_adblock_whitelist '{"domain":"ad.doubleclick.net"}'; ok || fail "whitelist: $reply"
dom=$(browse)
grep -q "ad.doubleclick.net:$port/ad.js" "$work/origin.log" || fail "the whitelisted script was still blocked"
echo "whitelisted: the script reached the origin"

# Hundreds of tunnels held open, as many as the core's limit would allow and more.
/usr/bin/python3 - "$port" >"$work/tunnels.out" 2>&1 <<'PY' &
import socket, sys, time
held = []
for _ in range(400):
    s = socket.create_connection(("127.0.0.1", 9898))
    s.sendall(b"CONNECT site.example:%s HTTP/1.1\r\nHost: site.example\r\n\r\n" % sys.argv[1].encode())
    held.append(s)
print("holding", len(held), flush=True)
time.sleep(60)
PY
tunnels=$!
lab_track "$tunnels"
for _ in $(seq 1 100); do grep -q holding "$work/tunnels.out" && break; sleep 0.1; done
grep -q holding "$work/tunnels.out" || fail "the tunnels were not opened: $(cat "$work/tunnels.out")"
echo "400 tunnels held; core descriptors open: $(ls /proc/$ipc_pid/fd | wc -l) of 384"

call disable_adblock
if ok; then
  [ "$(mode)" = "'none'" ] || fail "desktop proxy mode after disable: $(mode)"
  [ "$(quic_rule)" = 0 ] || fail "QUIC rule left after disable"
  echo "disabled with the tunnels held: desktop proxy none, QUIC rule gone"
else
  grep -q "Failed to stop adblock" <<<"$reply" || fail "disable_adblock: $reply"
  echo "disable reported what it could not undo: $reply"
fi
lab_stop_pid "$tunnels" || fail "the tunnel holder crashed"
exec 7>&-
lab_await "$ipc_pid" pellora-ipc || fail "pellora-ipc crashed at its end"
[ "$LAB_STATUS" = 0 ] || fail "pellora-ipc ended with status $LAB_STATUS"
[ "$(mode)" = "'none'" ] || fail "desktop proxy mode after the core ended: $(mode)"
[ "$(quic_rule)" = 0 ] || fail "QUIC rule left after the core ended"
echo "PASS"
