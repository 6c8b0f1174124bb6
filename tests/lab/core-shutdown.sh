#!/usr/bin/env bash
# The root core's shutdown does not wait on its channel, on the app lab (see lib/app-lab.sh), connected
# each time, with the window's end played by lib/core_channel.py:
#   unread-sigterm  the window stops reading while requests pile up, then SIGTERM
#   overlong-line   a request line of 4 MiB + 1 bytes
# Either way the core runs its orderly shutdown within its bound, exits 0, and routes and resolv.conf
# are as before.
# usage: core-shutdown.sh PELLORA_CORE FAKE_BACKEND
#        exit 0 pass, 77 cannot run (see lab_cannot_run), anything else failed
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib/netns.sh"
source "$here/lib/wg-lab.sh"
source "$here/lib/app-lab.sh"
core="${1:?usage: core-shutdown.sh PELLORA_CORE FAKE_BACKEND}"
fake="${2:?usage: core-shutdown.sh PELLORA_CORE FAKE_BACKEND}"

netns_require_root
lab_require_tools wireguard-go wg dbus-run-session gnome-keyring-daemon secret-tool unshare python3

api_key="shutdown-api-key"
app_lab_with_backend pcsd wgs "$fake" "$api_key" shutdown@pellora.test:shutdown-password
chmod 755 "$work"

app_lab_window_client "$here/core-shutdown/client.sh" "$api_key" -- \
    SHUTDOWN_WORK="$work" SHUTDOWN_CORE="$core" SHUTDOWN_DRIVER="$here/lib/core_channel.py"
echo "core-shutdown: pass"
