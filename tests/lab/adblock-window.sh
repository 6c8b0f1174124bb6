#!/usr/bin/env bash
# The ad blocker switched on and off around a list update and a sign-out, in the real window against
# the real core, in two sessions one after the other, on the app lab (see lib/app-lab.sh) and Xvfb:
#   on -> Update Now -> off -> on -> Sign Out -> sign in -> Quit, twice
# The core must live until each Quit, and after each the proxy's listener and the QUIC rule are gone.
# usage: adblock-window.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
pellora="${1:?usage: adblock-window.sh PELLORA FAKE_BACKEND PELLORA_X_SCREENSHOT SHOTS_DIR}"
fake="${2:?}" screenshot="${3:?}" shots="${4:?}"

netns_require_root
lab_require_tools wireguard-go wg dbus-run-session gnome-keyring-daemon secret-tool unshare xvfb-run xdotool \
    python3 iptables ss

app_lab_init paw
app_lab_up wga
# A resolver that refuses at once: the catalogue's list downloads fail without waiting out a time-out.
printf 'nameserver 127.0.0.1\n' >"/etc/netns/$client_ns/resolv.conf"
app_lab_two_relays
api_key="adblock-window-api-key"
app_lab_backend "$fake" "$api_key" adblock@pellora.test:adblock-password
[[ -s "$work/ca.pem" ]] || { echo "adblock-window: the fake backend did not start" >&2; exit 1; }
app_lab_stubs
rm -rf "$shots"
mkdir -p "$shots"
chmod 755 "$work"

app_lab_window_client "$here/adblock-window/client.sh" "$api_key" xvfb-run -a -s "-screen 0 1280x1024x24" -- \
    AW_WORK="$work" AW_SHOTS="$shots" AW_PELLORA="$pellora" AW_SCREENSHOT="$screenshot"
echo "adblock-window: pass"
