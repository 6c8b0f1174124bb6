#!/usr/bin/env bash
# Runs SCRIPT ARGS... as root inside private network and mount namespaces (loopback up, root's home an
# empty tmpfs, resolv.conf a copy) on its own X server and session bus. The display and the bus start
# inside the namespaces, so that what the bus starts (the keyring) lives there too.
#   private-session.sh SCRIPT ARGS...
set -euo pipefail
case "${1:-}" in
  --inside)
    shift
    mount --make-rprivate /
    # As root the preference files go to root's own home, whatever HOME says: give it an empty one.
    mount -t tmpfs -o mode=0700 tmpfs ~root
    # The core's journal and its one-core lock: this namespace's own.
    mount -t tmpfs tmpfs /var/lib
    cp /etc/resolv.conf ~root/resolv.conf
    mount --bind ~root/resolv.conf /etc/resolv.conf
    ip link set lo up
    exec "$(dirname "$0")/with-display.sh" "$@" ;;
  *) exec unshare --net --mount -- "$0" --inside "$@" ;;
esac
