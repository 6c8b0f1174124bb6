#!/usr/bin/env bash
# The settings that act on the desktop and the connection in use, once in the real window against the
# real core, on the app lab (see lib/app-lab.sh) and Xvfb, with a tray host and a notification server
# of the test's own on the session bus (lib/desktop_host.py):
#   the relay in use   named on the dashboard and in the server list after a connect on Auto, the route
#                      on the map, Recent after a reconnect
#   notifications      on connect and disconnect, at the notification server
#   minimize to tray   the close control hides the window; the tray's "Show Window" brings it back
#   launch on startup  the switch writes and removes the autostart entry in the user's config directory
#   auto-connect       a second launch restores the sign-in and connects to the last server
# usage: desktop-window.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
pellora="${1:?usage: desktop-window.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR}"
fake="${2:?}" screenshot="${3:?}" shots="${4:?}"

netns_require_root
lab_require_tools wireguard-go wg ping dbus-run-session gnome-keyring-daemon secret-tool unshare xvfb-run xdotool
/usr/bin/python3 -c 'import gi; gi.require_version("Gio", "2.0")' 2>/dev/null || lab_cannot_run "python3-gi is missing"

app_lab_init pudw
app_lab_up wgd
app_lab_two_relays
api_key="desktop-api-key"
app_lab_backend "$fake" "$api_key" desktop@pellora.test:desktop-password
[[ -s "$work/ca.pem" ]] || { echo "desktop-window: the fake backend did not start" >&2; exit 1; }
app_lab_stubs
app_lab_relay_latency_probe
mkdir -p "$shots"
chmod 755 "$work"

app_lab_window_client "$here/desktop-window/client.sh" "$api_key" xvfb-run -a -s "-screen 0 1280x1024x24" -- \
    DESKTOP_WORK="$work" DESKTOP_SHOTS="$shots" DESKTOP_PELLORA="$pellora" DESKTOP_SCREENSHOT="$screenshot"
echo "desktop-window: pass"
