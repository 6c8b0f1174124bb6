# shellcheck shell=bash
# The application lab: pellora (or pellora-ipc) against the fake backend. Source after netns.sh and
# wg-lab.sh.
#   client  (192.168.77.2)  the application, the fake backend on loopback, its own resolv.conf
#   relay   (192.168.77.1)  wireguard-go, tunnel side 10.8.0.1/16, forwarding to the internet host
#   net     (203.0.113.2)   the internet host, reachable only through the tunnel
#
#   app_lab_init PREFIX      netns_init and a work directory; sets work, client_ns; cleanup trap
#   app_lab_up IF_PREFIX     the namespaces, the client's resolv.conf, both keys, the relay's
#                            wireguard-go; sets original_resolv, relay_pub, client_pub, relay_if, wg_pid
#   app_lab_backend FAKE API_KEY USER:PASSWORD
#                            the fake backend in the client with $work/relays.json, handing out the
#                            relay; waits for $work/ca.pem (the caller checks it)
#   app_lab_two_relays       $work/relays.json: two relays, both handing out the lab's one wireguard-go
#   app_lab_stubs            $work/bin: resolvectl and systemctl that fail
#   app_lab_probe_services CONNECTIVITY_BASE HTTP_TEST_BASE
#                            the page's two probe services under the bases' host names (the client's
#                            hosts file) with a lab certificate, on 198.51.100.80 in the relay: reached
#                            directly before a connection and through the tunnel during one; sets
#                            probe_ca_bundle (the system bundle plus the lab CA, for the client to
#                            trust in its own mount namespace) and probe_log (one line per request)
#   app_lab_relay_latency_probe [LOG]
#                            the relay accepts TCP on its WireGuard port, as the latency probe expects;
#                            LOG gets each prober's address
#   app_lab_cleanup          the namespaces, the client's /etc/netns entry, the work directory
#   app_lab_with_backend PREFIX IF_PREFIX FAKE API_KEY USER:PASSWORD
#                            app_lab_init, app_lab_up, app_lab_two_relays, app_lab_backend (exits
#                            when it did not start) and app_lab_stubs
#   app_lab_window_client SCRIPT API_KEY [DISPLAY_WRAPPER...] -- [NAME=VALUE...]
#                            SCRIPT in the client with the environment pellora needs against the fake
#                            backend plus NAME=VALUE, in a mount namespace of its own (a tmpfs
#                            /var/lib; probe_ca_bundle as the trust store when set; the core's
#                            settings file and stub programs, see app_lab_core_settings), under
#                            DISPLAY_WRAPPER (e.g. xvfb-run ...), on a private session bus
# On the client side, on its private session bus:
#   app_lab_keyring PASSWORD KEY_FILE
#                            an unlocked gnome-keyring holding KEY_FILE as the WireGuard key
#   app_lab_filter_list      a filter list from an earlier download (ads.example, doubleclick.net, ...)

app_lab_init() {
    netns_init "$1"
    work="$(mktemp -d)"
    client_ns="$(netns_name client)"
    trap 'lab_on_exit app_lab_cleanup' EXIT
}

app_lab_cleanup() {
    local failed=0
    netns_cleanup || failed=1
    rm -rf "/etc/netns/$client_ns" "$work"
    return "$failed"
}

app_lab_up() {
    netns_add client
    netns_add relay
    netns_add net
    netns_veth relay veth0 client veth0
    netns_veth relay veth1 net veth0
    netns_exec relay ip addr add 192.168.77.1/24 dev veth0
    netns_exec client ip addr add 192.168.77.2/24 dev veth0
    netns_exec client ip route add default via 192.168.77.1
    netns_exec relay ip addr add 203.0.113.1/24 dev veth1
    netns_exec net ip addr add 203.0.113.2/24 dev veth0
    netns_exec net ip route add 10.8.0.0/16 via 203.0.113.1
    netns_exec relay sysctl -q -w net.ipv4.ip_forward=1
    # `ip netns exec` binds this over /etc/resolv.conf in the client: the DNS fallback writes here.
    mkdir -p "/etc/netns/$client_ns"
    printf 'nameserver 192.0.2.53\n' >"/etc/netns/$client_ns/resolv.conf"
    original_resolv="$(cat "/etc/netns/$client_ns/resolv.conf")"

    (umask 077 && wg genkey >"$work/relay.key" && wg genkey >"$work/client.key")
    relay_pub="$(wg pubkey <"$work/relay.key")"
    client_pub="$(wg pubkey <"$work/client.key")"
    relay_if="$1$$"
    relay_if="${relay_if:0:15}"
    netns_spawn_private relay wg_pid env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$relay_if"
    local _
    for _ in $(seq 50); do
        peer_wg show "$relay_if" >/dev/null 2>&1 && break
        sleep 0.1
    done
    peer_wg set "$relay_if" private-key "$work/relay.key" listen-port 51820 \
        peer "$client_pub" allowed-ips 10.8.0.0/16
    netns_exec relay ip addr add 10.8.0.1/16 dev "$relay_if"
    netns_exec relay ip link set "$relay_if" up
}

app_lab_backend() {
    netns_spawn client fake_pid "$1" --address 127.0.0.1 --port 18443 --relays "$work/relays.json" \
        --wg-public-key "$relay_pub" --wg-endpoint 192.168.77.1:51820 --api-key "$2" \
        --ca-out "$work/ca.pem" --user "$3"
    local _
    for _ in $(seq 100); do [[ -s "$work/ca.pem" ]] && break; sleep 0.1; done
}

app_lab_with_backend() {
    app_lab_init "$1"
    app_lab_up "$2"
    app_lab_two_relays
    app_lab_backend "$3" "$4" "$5"
    [[ -s "$work/ca.pem" ]] || { echo "$1: the fake backend did not start" >&2; exit 1; }
    app_lab_stubs
}

app_lab_two_relays() {
    cat >"$work/relays.json" <<JSON
[{"id":"6f1d2c3b-0000-4000-8000-0000000000aa","hostname":"fra-1.relay.pellora.test","region":"europe","city":"Frankfurt",
  "country_code":"DE","public_ip":"192.168.77.1","wireguard_port":51820,"quic_port":4433,"current_clients":12,
  "max_clients":100,"status":"online","latitude":50.11,"longitude":8.68},
 {"id":"6f1d2c3b-0000-4000-8000-0000000000bb","hostname":"nyc-1.relay.pellora.test","region":"north-america","city":"New York",
  "country_code":"US","public_ip":"192.168.77.1","wireguard_port":51820,"quic_port":4433,"current_clients":61,
  "max_clients":100,"status":"online","latitude":40.71,"longitude":-74.01}]
JSON
}

app_lab_window_client() {
    local script="$1" api_key="$2" wrapper=()
    shift 2
    while [[ $# -gt 0 && "$1" != -- ]]; do wrapper+=("$1"); shift; done
    shift
    app_lab_core_settings "$work/core-overlay" \
        PELLORA_BACKEND_URL=https://127.0.0.1:18443 PELLORA_BACKEND_API_KEY="$api_key" \
        PELLORA_BACKEND_CA_FILE="$work/ca.pem" \
        PELLORA_GEOLOCATION_URL=http://127.0.0.1:9 PELLORA_GEOLOCATION_FALLBACK_URL=http://127.0.0.1:9
    # No desktop user: the keyring is the lab's private one, never the invoking user's.
    netns_exec client env -u PKEXEC_UID -u SUDO_UID PATH="$work/bin:$PATH" HOME="$work/home" \
        XDG_DATA_HOME="$work/data" "$@" \
        unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /var/lib && mount -t tmpfs -o mode=0700 tmpfs ~root && mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && . "$1" && core_overlays_mount "$2" && shift 2 && exec "$@"' \
        "${probe_ca_bundle:-/etc/ssl/certs/ca-certificates.crt}" "$(dirname "${BASH_SOURCE[0]}")/core-overlays.sh" \
        "$work/core-overlay" "${wrapper[@]}" dbus-run-session -- bash "$script"
}

# The core's settings file and the lab's stub programs ($work/bin), as the upper layers of the
# overlays that core-overlays.sh mounts in the client's mount namespace.
#   app_lab_core_settings DIR NAME=VALUE...
app_lab_core_settings() {
    local dir="$1"
    shift
    mkdir -p "$dir/default-upper" "$dir/bin-upper"
    printf '%s\n' "$@" >"$dir/default-upper/pellora"
    chmod 0644 "$dir/default-upper/pellora"
    if [[ -d "$work/bin" ]]; then cp -pr "$work/bin/." "$dir/bin-upper/"; fi
}

# DNS and routes must never reach the host's resolver: failing stubs force the resolv.conf fallback,
# which writes the client namespace's own copy.
app_lab_stubs() {
    local stub
    mkdir -p "$work/bin"
    for stub in resolvectl systemctl; do printf '#!/bin/sh\nexit 1\n' >"$work/bin/$stub"; chmod +x "$work/bin/$stub"; done
}

# "https://host[:port]" -> "scheme host port"
app_lab_base_parts() {
    local rest="${1#*://}" scheme="${1%%://*}"
    rest="${rest%%/*}"
    local default_port=443
    [[ "$scheme" == http ]] && default_port=80
    if [[ "$rest" == *:* ]]; then echo "$scheme ${rest%%:*} ${rest##*:}"; else echo "$scheme $rest $default_port"; fi
}

app_lab_probe_services() {
    local tls="$work/probe-tls" hosts=() services=() base scheme host port san=""
    for base in "$@"; do
        read -r scheme host port <<<"$(app_lab_base_parts "$base")"
        hosts+=("$host")
        [[ " ${services[*]} " == *" $scheme:$port "* ]] || services+=("$scheme:$port")
        san+="${san:+,}DNS:$host"
    done
    mkdir -p "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Pellora lab CA" \
        -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${hosts[0]}" \
        -keyout "$tls/service.key" -out "$tls/service.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$san" >"$tls/ext.cnf"
    openssl x509 -req -in "$tls/service.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
        -extfile "$tls/ext.cnf" -out "$tls/service.pem" 2>/dev/null
    probe_ca_bundle="$tls/ca-bundle.crt"
    cat /etc/ssl/certs/ca-certificates.crt "$tls/ca.pem" >"$probe_ca_bundle"
    # `ip netns exec` binds this over /etc/hosts in the client, as it does resolv.conf.
    printf '127.0.0.1 localhost\n::1 localhost\n198.51.100.80 %s\n' "${hosts[*]}" >"/etc/netns/$client_ns/hosts"
    netns_exec relay ip addr add 198.51.100.80/32 dev lo
    probe_log="$work/probe-service.log"
    : >"$probe_log"
    local service tls_args
    for service in "${services[@]}"; do
        tls_args=()
        [[ "${service%%:*}" == https ]] && tls_args=(--cert "$tls/service.pem" --key "$tls/service.key")
        netns_spawn relay probe_service_pid python3 "$(dirname "${BASH_SOURCE[0]}")/probe_service.py" \
            --address 198.51.100.80 --port "${service#*:}" --log "$probe_log" "${tls_args[@]}"
    done
}

app_lab_relay_latency_probe() {
    netns_spawn relay acceptor_pid python3 "$(dirname "${BASH_SOURCE[0]}")/tcp_acceptor.py" 192.168.77.1 51820 \
        "${1:-/dev/null}"
}

app_lab_keyring() {
    printf '%s' "$1" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    local _
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
        sleep 0.1
    done
    # The relay already knows this key: the client's WireGuard key, stored where connect looks for it.
    tr -d '\n' <"$2" | secret-tool store --label="Pellora wg_private_key" \
        xdg:schema org.pellora.client.Secret service pellora account wg_private_key
}

# The lab is offline and its resolvers never answer: a first ad-block start would wait out each
# catalogue list's download. A list from an earlier download, in the core's own (tmpfs) home, skips that.
app_lab_filter_list() {
    local lists
    lists="$(getent passwd root | cut -d: -f6)/.local/share/pellora/adblock/filter_lists"
    mkdir -p "$lists"
    printf '%s\n' '! lab list' '||doubleclick.net^' '||googlesyndication.com^' '||adservice.google.com^' \
        '||ads.example^' '||tracker.example^' '||pixel.example^' '||banner.example^' '||popup.example^' \
        '||beacon.example^' '||metrics.example^' >"$lists/lab-list.txt"
}
