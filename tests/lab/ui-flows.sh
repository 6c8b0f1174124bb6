#!/usr/bin/env bash
# The page's main flows once in the real window against the real core, on the app lab (see
# lib/app-lab.sh) and Xvfb, each judged by what the core did rather than by what the page shows:
#   sign-in        typed into the sign-in screen -> both tokens in the keyring
#   connect        the dashboard's button -> pellora0 up, the internet host reached through it
#   server list    its screen -> ping_servers measured the relay (its TCP port saw the probe)
#   settings save  a switch on the settings screen -> preferences.json holds the new value
# usage: ui-flows.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
pellora="${1:?usage: ui-flows.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR}"
fake="${2:?}" screenshot="${3:?}" shots="${4:?}"

netns_require_root
lab_require_tools wireguard-go wg ping dbus-run-session gnome-keyring-daemon secret-tool unshare xvfb-run xdotool python3

app_lab_window_lab "$fake" pufl wgu flows
latency_log="$work/latency-probes.log"
app_lab_relay_latency_probe "$latency_log"
mkdir -p "$shots"
chmod 755 "$work"

app_lab_window_client "$here/ui-flows/client.sh" "$api_key" xvfb-run -a -s "-screen 0 1280x1024x24" -- \
    FLOWS_WORK="$work" FLOWS_SHOTS="$shots" FLOWS_PELLORA="$pellora" FLOWS_SCREENSHOT="$screenshot" \
    FLOWS_LATENCY_LOG="$latency_log"
echo "ui-flows: pass"
