# shellcheck shell=bash
# Throwaway network namespaces for lab scripts. Everything that changes the system happens inside a
# namespace made here; the host namespace is only ever read.
#
#   lab_cannot_run REASON        end a lab test that cannot run here: skipped (77), or failed (1) where
#                                the lab is required (PELLORA_LAB_REQUIRED=1, as make test sets it)
#   lab_require_tools TOOL...    lab_cannot_run unless every TOOL is on PATH
#   netns_init PREFIX            unique prefix per run, cleanup trap on every exit path
#   netns_add NAME               namespace "$NETNS_PREFIX-NAME" with loopback up
#   netns_exec NAME CMD...       CMD inside NAME; refuses if that would be the host's namespace
#   netns_veth A IF_A B IF_B     a veth pair made inside A with its far end moved into B
#   netns_spawn NAME VAR CMD...  CMD in the background inside NAME; its pid goes into VAR and is
#                                stopped and judged at cleanup (lib/processes.sh)
#   netns_spawn_private NAME VAR CMD...
#                                the same with a private mount namespace and an empty /run, for
#                                daemons that put sockets under /run
#   netns_enter PID CMD...       CMD in the network and mount namespaces of PID
#   netns_cleanup                stop spawned processes, delete the namespaces (idempotent); fails
#                                when a spawned process crashed or did not end on SIGTERM

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

NETNS_PREFIX=""
NETNS_NAMES=()
NETNS_HOST_NET="$(readlink /proc/self/ns/net)"

lab_cannot_run() {
    echo "lab test cannot run: $*" >&2
    [[ "${PELLORA_LAB_REQUIRED:-0}" == 1 ]] && exit 1
    exit 77
}

lab_require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || lab_cannot_run "missing $tool"
    done
}

netns_require_root() {
    [[ $(id -u) -eq 0 ]] || lab_cannot_run "needs root"
    lab_require_tools ip
    [[ -c /dev/net/tun ]] || lab_cannot_run "no /dev/net/tun"
}

netns_init() {
    NETNS_PREFIX="${1}-$$"
    trap 'lab_on_exit netns_cleanup' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

netns_name() { echo "${NETNS_PREFIX}-$1"; }

netns_add() {
    local ns
    ns="$(netns_name "$1")"
    ip netns add "$ns"
    NETNS_NAMES+=("$ns")
    netns_exec "$1" ip link set lo up
}

# The guard runs inside the target before the command: a failed setns must never leave the command
# running against the host.
NETNS_GUARD='[ "$(readlink /proc/self/ns/net)" != "$1" ] || { echo "refusing to run in the host network namespace" >&2; exit 99; }; shift; exec "$@"'

netns_exec() {
    local ns
    ns="$(netns_name "$1")"
    shift
    ip netns exec "$ns" sh -c "$NETNS_GUARD" sh "$NETNS_HOST_NET" "$@"
}

netns_veth() {
    netns_exec "$1" ip link add "$2" type veth peer name "$4" netns "$(netns_name "$3")"
    netns_exec "$1" ip link set "$2" up
    netns_exec "$3" ip link set "$4" up
}

netns_spawn() {
    local ns_short="$1" var="$2"
    shift 2
    # Started directly rather than through netns_exec so that every step execs and $! is the command.
    ip netns exec "$(netns_name "$ns_short")" sh -c "$NETNS_GUARD" sh "$NETNS_HOST_NET" "$@" &
    lab_track $!
    printf -v "$var" '%s' "$!"
}

netns_spawn_private() {
    local ns_short="$1" var="$2"
    shift 2
    ip netns exec "$(netns_name "$ns_short")" sh -c "$NETNS_GUARD" sh "$NETNS_HOST_NET" \
        unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' sh "$@" &
    lab_track $!
    printf -v "$var" '%s' "$!"
}

netns_enter() {
    local pid="$1"
    shift
    nsenter --target "$pid" --net --mount "$@"
}

netns_cleanup() {
    local ns failed=0
    lab_stop_all || failed=1
    for ns in "${NETNS_NAMES[@]}"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    NETNS_NAMES=()
    return "$failed"
}
