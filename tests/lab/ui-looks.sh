#!/usr/bin/env bash
# How the page looks and acts in the real window (WebKitGTK on Xvfb) against the real core, at the
# window's sizes and in both themes, each point judged by the core's log or by pixels of a screenshot
# (all saved in SHOTS_DIR for a person to look at too):
#   browser sign-in   cancelling the wait sends no command and clears the error
#   wrong password    the core's whole error text, and the footer link still takes a click at 640 px
#   drop-downs        drawn on the theme's own field in dark and light
#   connect bar       the narrow layout's location text on the bar; a favourite's amber star
#   settings tabs     every label whole at 380 px
#   search field      one clear button
# usage: ui-looks.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
usage="usage: ui-looks.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR"
pellora="${1:?$usage}" fake="${2:?$usage}" screenshot="${3:?$usage}" shots="${4:?$usage}"

netns_require_root
lab_require_tools wireguard-go wg dbus-run-session gnome-keyring-daemon secret-tool unshare xvfb-run xdotool python3

api_key="looks-api-key"
app_lab_with_backend pulk wgl "$fake" "$api_key" looks@pellora.test:looks-password
# The browser sign-in waits only once a browser opened: a stand-in that opens nothing.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
rm -rf "$shots"
mkdir -p "$shots"
chmod 755 "$work"

app_lab_window_client "$here/ui-looks/client.sh" "$api_key" xvfb-run -a -s "-screen 0 1280x1024x24" -- \
    LOOKS_WORK="$work" LOOKS_SHOTS="$shots" LOOKS_PELLORA="$pellora" LOOKS_SCREENSHOT="$screenshot" \
    LOOKS_PIXEL="$here/lib/png_pixel.py"
echo "ui-looks: pass"
