# shellcheck shell=sh
# The core takes neither its settings nor the programs it runs from its environment. Inside a test's
# own mount namespace these put the test's settings file at /etc/default/pellora and its stub programs
# in /usr/local/bin (the first directory of the core's search path), as overlays over the real ones.
# POSIX sh, so that a namespace's `sh -c` can use it too.
#   core_overlays_mount DIR   both overlays, their layers in DIR (an upper layer may hold files already)
#   core_dns_stubs            resolvectl and systemctl that fail: DNS falls back to the namespace's
#                             own resolv.conf, never the host's resolver

core_overlays_mount() {
    for layer in default bin; do
        mkdir -p "$1/$layer-upper" "$1/$layer-work" && chmod 0755 "$1/$layer-upper" || return 1
    done
    mount -t overlay overlay -o "lowerdir=/etc/default,upperdir=$1/default-upper,workdir=$1/default-work" \
        /etc/default &&
        mount -t overlay overlay -o "lowerdir=/usr/local/bin,upperdir=$1/bin-upper,workdir=$1/bin-work" \
            /usr/local/bin
}

core_dns_stubs() {
    for stub in resolvectl systemctl; do
        printf '#!/bin/sh\nexit 1\n' >"/usr/local/bin/$stub" && chmod 0755 "/usr/local/bin/$stub" || return 1
    done
}
