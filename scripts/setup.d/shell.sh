#!/usr/bin/env bash
# The window shell's tests and `make demo`: an X server, a session bus, and xdotool, with which the
# demo signs in and connects through the window when no one sits at a display; python3-gi for the
# lab's tray host and notification server.
set -euo pipefail
packages=(xvfb xauth dbus-x11 xdotool libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev brotli libbrotli-dev python3-gi)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.d/shell: installing ${missing[*]}"
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
