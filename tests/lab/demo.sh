#!/usr/bin/env bash
# make demo: the real pellora on the built-in lab.
#   client  (192.168.77.2)  pellora with its window, the fake backend on loopback (demo account, two
#                           relays), a private session bus and keyring, its own resolv.conf
#   relay   (192.168.77.1)  wireguard-go, tunnel side 10.8.0.1/16, forwarding to the internet host
#   net     (203.0.113.2)   the lab's internet host, reachable only through the tunnel
# With a display (DISPLAY set) the window opens there and the demo waits for you to quit. Without
# one it runs on Xvfb, signs in and connects through the window, checks traffic to the internet
# host, switches the ad blocker on in the settings screen (its proxy checked, closed again on quit)
# and saves screenshots in build/demo/. Everything lives in namespaces that end with the demo.
# On a desktop, run it as root with the display's environment (sudo -E make demo); DEMO_HEADLESS=1
# forces the Xvfb run there too. Sign in as demo@pellora.test / demo-password. DEMO_END (headless)
# picks how the session ends: quit (SIGTERM), kill-window, kill-display or hangup.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$root/tests/lab"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
build="${PELLORA_BUILD_DIR:-$root/build}"
pellora="$build/src/pellora"
fake="$build/tools/fake-backend/fake-backend"
screenshot="$build/tests/e2e/shell/pellora-x-screenshot"
shots="$build/demo"

netns_require_root
for binary in "$pellora" "$fake" "$screenshot"; do
    [[ -x "$binary" ]] || { echo "demo: $binary is missing; run make build (a desktop build)" >&2; exit 1; }
done
for tool in wireguard-go wg ping dbus-run-session gnome-keyring-daemon secret-tool unshare xvfb-run xdotool \
    openssl python3; do
    command -v "$tool" >/dev/null || { echo "demo: missing $tool; run make setup" >&2; exit 1; }
done
[[ -c /dev/net/tun ]] || { echo "demo: no /dev/net/tun" >&2; exit 1; }

app_lab_init pdemo
prefix="$NETNS_PREFIX"
cleanup() {
    local failed=0 left
    app_lab_cleanup || failed=1
    left="$(ip netns list | grep -c "^$prefix-" || true)"
    if [[ "$left" == 0 && ! -e "/etc/netns/$client_ns" ]]; then
        echo "demo: torn down; no lab namespace or file left behind"
    else
        echo "demo: WARNING: $left lab namespaces left behind" >&2
    fi
    return "$failed"
}
trap 'lab_on_exit cleanup' EXIT

echo "demo: building the lab"
app_lab_up wgd

# The internet host answers pings and records who reached it.
netns_spawn net tcpdump_pid sh -c "exec tcpdump -l -n -i veth0 icmp >'$work/internet-host.log' 2>/dev/null"

app_lab_two_relays
api_key="demo-api-key"
app_lab_backend "$fake" "$api_key" demo@pellora.test:demo-password
[[ -s "$work/ca.pem" ]] || { echo "demo: the fake backend did not start" >&2; exit 1; }

app_lab_stubs
# The page probes the services its build names; the lab serves them, so the network widget has live
# figures, and the relay answers the latency probe of the server list.
build_setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
app_lab_probe_services "$(build_setting PELLORA_CONNECTIVITY_CHECK_BASE)" "$(build_setting PELLORA_HTTP_TEST_BASE)"
app_lab_relay_latency_probe
mkdir -p "$shots"
chmod 755 "$work"

display_wrapper=(xvfb-run -a -s "-screen 0 1280x1024x24")
interactive=0
if [[ -n "${DISPLAY:-}" && "${DEMO_HEADLESS:-0}" != 1 ]]; then
    display_wrapper=()
    interactive=1
fi

echo "demo: starting pellora in the client namespace"
app_lab_window_client "$here/demo/client.sh" "$api_key" "${display_wrapper[@]}" -- \
    DEMO_WORK="$work" DEMO_SHOTS="$shots" DEMO_PELLORA="$pellora" DEMO_SCREENSHOT="$screenshot" \
    DEMO_INTERACTIVE="$interactive" DEMO_ORIGINAL_RESOLV="$original_resolv" DEMO_PROBE_LOG="$probe_log" \
    DEMO_END="${DEMO_END:-quit}" || client_status=$?
# xvfb-run fails its own clean-up once its X server is gone; the client's marker says how it ended.
if [[ "${client_status:-0}" != 0 && ! ( "${DEMO_END:-quit}" == kill-display && -e "$work/client-done" ) ]]; then
    exit "$client_status"
fi

if [[ "$interactive" == 0 ]]; then
    grep -q "10\.8\.[0-9.]* > 203\.0\.113\.2: ICMP echo request" "$work/internet-host.log" || {
        echo "demo: the internet host never saw the tunnel address" >&2; exit 1; }
    echo "demo: the internet host saw pings from the tunnel address: $(grep -m1 -o '10\.8\.[0-9.]*' "$work/internet-host.log")"
    echo "demo: screenshots in $shots"
fi
