#!/usr/bin/env bash
# The browser sign-in end to end on the app lab (see lib/app-lab.sh), with the real window and the
# real core on Xvfb: the sign-in screen's "Google" button -> start_oauth_flow -> the desktop user's
# browser (a stub that follows the fake backend's authorize redirect and hands the final
# pellora://auth/callback?code=... to xdg-open, as a browser does) -> the desktop's handler of
# pellora: links starts pellora -> the running instance gets the link -> finish_oauth_flow -> both
# tokens in the keyring.
#   MODE build      the build tree's pellora, handler through its own registration
#   MODE installed  `cmake --install --prefix /usr` into an overlay of /usr in the client's mount
#                   namespace; handler through the installed desktop file
# usage: browser-sign-in.sh MODE BUILD_DIR PELLORA_X_SCREENSHOT SHOTS_DIR
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
mode="${1:?usage: browser-sign-in.sh MODE BUILD_DIR PELLORA_X_SCREENSHOT SHOTS_DIR}"
build="${2:?}" screenshot="${3:?}" shots="${4:?}"
[[ "$mode" == build || "$mode" == installed ]] || { echo "browser-sign-in: unknown mode $mode" >&2; exit 2; }

netns_require_root
lab_require_tools wireguard-go wg dbus-run-session gnome-keyring-daemon secret-tool unshare xvfb-run xdotool \
    xdg-open xdg-mime curl cmake python3

app_lab_init pbsi
app_lab_up wgb
app_lab_two_relays
api_key="browser-api-key"
app_lab_backend "$build/tools/fake-backend/fake-backend" "$api_key" browser@pellora.test:browser-password
[[ -s "$work/ca.pem" ]] || { echo "browser-sign-in: the fake backend did not start" >&2; exit 1; }
app_lab_stubs
mkdir -p "$shots"
chmod 755 "$work"

# The core starts the browser as the desktop user (root here) with that user's own home, so the
# window's registration and the browser's xdg-open must both see root's home: a tmpfs in the client.
app_lab_window_client "$here/browser-sign-in/client.sh" "$api_key" xvfb-run -a -s "-screen 0 1280x1024x24" -- \
    HOME=/root XDG_DATA_HOME=/root/.local/share BSI_MODE="$mode" BSI_BUILD="$build" BSI_WORK="$work" \
    BSI_SHOTS="$shots" BSI_SCREENSHOT="$screenshot"
echo "browser-sign-in ($mode): pass"
