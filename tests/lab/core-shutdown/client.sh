#!/usr/bin/env bash
# The client namespace's half of core-shutdown.sh, on a private session bus and keyring.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
work="$SHUTDOWN_WORK"
mkdir -p "$HOME" "$XDG_DATA_HOME"
app_lab_keyring shutdown-keyring-password "$work/client.key"
for ending in unread-sigterm overlong-line; do
    echo "core-shutdown: $ending"
    python3 "$SHUTDOWN_DRIVER" "$SHUTDOWN_CORE" "$work/core-$ending.log" "$ending" \
        shutdown@pellora.test shutdown-password
done
