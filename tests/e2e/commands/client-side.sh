#!/usr/bin/env bash
# The client namespace's half of connect-lab.sh, on a private session bus.
set -euo pipefail
work="$LAB_WORK"
source "$work/app-lab.sh"
mkdir -p "$HOME" "$XDG_DATA_HOME"

app_lab_keyring lab-keyring-password "$work/client.key"

coproc IPC { "$LAB_IPC" --backend-url https://127.0.0.1:18443 --api-key "$LAB_API_KEY" --ca-file "$work/ca.pem" \
    --heartbeat-seconds 60 2>&1 | tee "$work/ipc.log"; }
ipc_pid=$IPC_PID

# Sends one command and prints its result line; every line before it (events) goes to events.log.
run() {
    echo "$1 ${2:-{\}}" >&"${IPC[1]}"
    local line
    while IFS= read -r -t 60 line <&"${IPC[0]}"; do
        if [[ "$line" == "{\"command\":\"$1\","* ]]; then
            echo "$line"
            return 0
        fi
        echo "$line" >>"$work/events.log"
    done
    echo "no answer to $1" >&2
    return 1
}
expect() {  # expect WHAT PATTERN TEXT
    grep -Eq -- "$2" <<<"$3" || { echo "FAIL $1: $3" >&2; exit 1; }
    echo "ok   $1"
}
row() {  # the session row as the backend holds it (an empty PATCH answers the row unchanged)
    local token
    token="$(curl -sS --cacert "$work/ca.pem" -H "apikey: $LAB_API_KEY" -H 'Content-Type: application/json' \
        -d '{"email":"lab@pellora.test","password":"lab-password"}' \
        'https://127.0.0.1:18443/auth/v1/token?grant_type=password' | sed -E 's/.*"access_token":"([^"]+)".*/\1/')"
    curl -sS --cacert "$work/ca.pem" -X PATCH -H "apikey: $LAB_API_KEY" -H "Authorization: Bearer $token" \
        -H 'Content-Type: application/json' -H 'Prefer: return=representation' -d '{}' \
        "https://127.0.0.1:18443/rest/v1/user_sessions?id=eq.$1"
}

routes_before="$(ip route show)"

expect "login" '"ok":true' "$(run login '{"email":"lab@pellora.test","password":"lab-password"}')"
expect "fetch_servers" '"public_ip":"192.168.77.1"' "$(run fetch_servers)"
connected="$(run connect)"
expect "connect" '"ok":true.*"endpoint":"192.168.77.1:51820"' "$connected"
session_id="$(sed -E 's/.*"session_id":"([^"]+)".*/\1/' <<<"$connected")"
expect "connect events" '"payload":"connected"' "$(cat "$work/events.log")"
expect "routes while connected" 'pellora0' "$(ip route show)"
expect "resolv.conf while connected" 'nameserver 1.1.1.1' "$(cat /etc/resolv.conf)"

ping -c 3 -W 10 203.0.113.2 >/dev/null && echo "ok   ping through pellora0"
first="$(run get_connection_status)"
expect "status connected" '"state":"connected".*"bytes_tx":[1-9]' "$first"
iperf3 -c 203.0.113.2 -t 1 >/dev/null && echo "ok   iperf3 to the internet host"
second="$(run get_connection_status)"
tx() { sed -E 's/.*"bytes_tx":([0-9]+).*/\1/' <<<"$1"; }
rx() { sed -E 's/.*"bytes_rx":([0-9]+).*/\1/' <<<"$1"; }
(( $(tx "$second") > $(tx "$first") && $(rx "$second") > $(rx "$first") )) || { echo "FAIL counters: $first / $second"; exit 1; }
echo "ok   byte counters grow: tx $(tx "$first") -> $(tx "$second"), rx $(rx "$first") -> $(rx "$second")"
expect "heartbeat reached the session row" '"status":"active".*' "$(row "$session_id")"
expect "heartbeat time set" '"last_handshake":"' "$(row "$session_id")"

expect "disconnect" '"ok":true,"result":null' "$(run disconnect)"
expect "session terminated" '"status":"terminated"' "$(row "$session_id")"
[[ "$(ip route show)" == "$routes_before" ]] || { echo "FAIL routes: $(ip route show)"; exit 1; }
echo "ok   routes restored"
[[ "$(cat /etc/resolv.conf)" == "$LAB_ORIGINAL_RESOLV" ]] || { echo "FAIL resolv.conf: $(cat /etc/resolv.conf)"; exit 1; }
echo "ok   resolv.conf restored"
expect "status idle" '"result":\{"state":"disconnected","info":null,"stats":null\}' "$(run get_connection_status)"

# The relay's socket destroyed under a live connection: the error state, everything undone.
connected="$(run connect)"
expect "connect again" '"ok":true' "$connected"
session_id="$(sed -E 's/.*"session_id":"([^"]+)".*/\1/' <<<"$connected")"
ss -K -u dst 192.168.77.1:51820 >/dev/null
lost='"state":\{"error":\{"message":"Tunnel error: Relay connection closed"\}\},"info":null,"stats":null'
for _ in $(seq 50); do
    status="$(run get_connection_status)"
    grep -Eq "$lost" <<<"$status" && break
    sleep 0.1
done
expect "status after the socket was destroyed" "$lost" "$status"
expect "error event" '"payload":\{"error":\{"message":"Tunnel error: Relay connection closed"\}\}' "$(cat "$work/events.log")"
[[ "$(ip route show)" == "$routes_before" ]] || { echo "FAIL routes: $(ip route show)"; exit 1; }
echo "ok   routes restored after the loop ended"
[[ "$(cat /etc/resolv.conf)" == "$LAB_ORIGINAL_RESOLV" ]] || { echo "FAIL resolv.conf: $(cat /etc/resolv.conf)"; exit 1; }
echo "ok   resolv.conf restored after the loop ended"
for _ in $(seq 50); do grep -q '"status":"terminated"' <<<"$(row "$session_id")" && break; sleep 0.1; done
expect "session of the lost connection terminated" '"status":"terminated"' "$(row "$session_id")"
expect "logout" '"ok":true,"result":null' "$(run logout)"
expect "signed out" '"result":null' "$(run get_auth_state)"
exec {IPC[1]}>&-
status=0
wait "$ipc_pid" || status=$?
# pellora-ipc through tee: with pipefail a crash shows as 128 + its signal.
[[ $status == 0 ]] || { echo "FAIL pellora-ipc ended with status $status" >&2; exit 1; }
echo "ok   pellora-ipc ended cleanly"
