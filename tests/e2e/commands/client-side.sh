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

# A connection that ends, or carries nothing, becomes the error state, with everything undone.
relay_replies() {  # on|off: whether the relay's datagrams reach us
    if [[ $1 == off ]]; then
        nft add table inet lab_drop
        nft add chain inet lab_drop in '{ type filter hook input priority 0; }'
        nft add rule inet lab_drop in udp sport 51820 drop
    else
        nft delete table inet lab_drop
    fi
}
# Connects, runs ACTION, waits (60 s at most) for the error with REASON and checks the undo.
ends_in_error() {  # WHAT REASON [ACTION...]
    local what="$1" reason="$2"
    shift 2
    local error="\"state\":\\{\"error\":\\{\"message\":\"Tunnel error: $reason\"\\}\\},\"info\":null,\"stats\":null"
    local connected started=$SECONDS status="" id
    connected="$(run connect)"
    expect "$what: connect" '"ok":true' "$connected"
    id="$(sed -E 's/.*"session_id":"([^"]+)".*/\1/' <<<"$connected")"
    "$@"
    for _ in $(seq 120); do
        status="$(run get_connection_status)"
        grep -Eq "$error" <<<"$status" && break
        sleep 0.5
    done
    expect "$what: the error state" "$error" "$status"
    echo "ok   $what: \"$reason\" $(( SECONDS - started )) s after connect"
    expect "$what: error event" "\"payload\":\\{\"error\":\\{\"message\":\"Tunnel error: $reason\"" "$(cat "$work/events.log")"
    [[ "$(ip route show)" == "$routes_before" ]] || { echo "FAIL $what: routes: $(ip route show)"; exit 1; }
    [[ "$(cat /etc/resolv.conf)" == "$LAB_ORIGINAL_RESOLV" ]] || { echo "FAIL $what: resolv.conf: $(cat /etc/resolv.conf)"; exit 1; }
    ! ip link show pellora0 >/dev/null 2>&1 || { echo "FAIL $what: pellora0 is still there"; exit 1; }
    echo "ok   $what: routes, resolv.conf and pellora0 restored"
    for _ in $(seq 50); do grep -q '"status":"terminated"' <<<"$(row "$id")" && break; sleep 0.1; done
    expect "$what: session terminated" '"status":"terminated"' "$(row "$id")"
}

ends_in_error "the relay's socket destroyed" "Relay connection closed" ss -K -u dst 192.168.77.1:51820

relay_replies off
ends_in_error "a relay that drops every datagram" "No answer from the relay"
relay_replies on

# A relay slow to start: its first answers lost for 6 s, the connection still comes up and stays.
relay_replies off
started=$SECONDS
expect "slow relay: connect" '"ok":true' "$(run connect)"
sleep 6
relay_replies on
ping -c 1 -W 15 203.0.113.2 >/dev/null || { echo "FAIL slow relay: no ping through pellora0"; exit 1; }
echo "ok   slow relay: ping through pellora0 after $(( SECONDS - started )) s"
sleep $(( 35 - (SECONDS - started) > 0 ? 35 - (SECONDS - started) : 0 ))
expect "slow relay: still connected past the limit" '"state":"connected"' "$(run get_connection_status)"
expect "slow relay: disconnect" '"ok":true' "$(run disconnect)"

# Bonded, with no aggregator behind any channel.
expect "bonding on" '"ok":true' "$(run save_preferences '{"prefs":{"bonding_mode":"Speed"}}')"
ends_in_error "bonded without an answering channel" "No bonding channel is working"
expect "bonding off" '"ok":true' "$(run save_preferences '{"prefs":{"bonding_mode":"None"}}')"

expect "logout" '"ok":true,"result":null' "$(run logout)"
expect "signed out" '"result":null' "$(run get_auth_state)"
exec {IPC[1]}>&-
status=0
wait "$ipc_pid" || status=$?
# pellora-ipc through tee: with pipefail a crash shows as 128 + its signal.
[[ $status == 0 ]] || { echo "FAIL pellora-ipc ended with status $status" >&2; exit 1; }
echo "ok   pellora-ipc ended cleanly"
