# shellcheck shell=bash
# Background processes of a test, each one's end judged by its wait status: a crash never passes a
# test, not even after its own checks passed. A process may end by a signal only when the test sent
# that signal itself; one that had to be killed because it did not end is a failure too.
#
#   lab_on_exit CLEANUP...   for the EXIT trap: runs CLEANUP; when it fails, a passing test fails
#   lab_track PID            stopped and judged by lab_stop_all
#   lab_forget_pid PID       no longer tracked (reaped and judged by the caller, or killed on purpose)
#   lab_judge STATUS WHAT [SIGNAL]
#                            fails (with a line on stderr) when STATUS, as `wait` gives it, is an end
#                            by a signal other than SIGNAL (a number or name)
#   lab_wait PID WHAT [SIGNAL]
#                            waits for PID, forgets it, sets LAB_STATUS to its status and judges it
#   lab_await PID WHAT [SECONDS]
#                            a process that ends by itself: its end within SECONDS (30), else SIGKILL
#                            and a failure; then lab_wait
#   lab_stop_pid PID         SIGTERM, then its end within 10 s (else SIGKILL and a failure); judged
#   lab_stop_all             lab_stop_pid on every tracked process; fails when any end was a failure

LAB_PIDS=()
LAB_STATUS=0
LAB_STOP_SECONDS=10

lab_on_exit() {
    local status=$?
    "$@" || { [[ $status -ne 0 ]] || status=1; }
    exit "$status"
}

lab_track() { LAB_PIDS+=("$1"); }

# A reaped pid may be reused: nothing may signal it any more.
lab_forget_pid() {
    local kept=() p
    for p in "${LAB_PIDS[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
    LAB_PIDS=("${kept[@]}")
}

lab_signal_number() {
    [[ -z ${1:-} || $1 =~ ^[0-9]+$ ]] && { echo "${1:-}"; return; }
    kill -l "${1#SIG}"
}

lab_judge() {
    local status="$1" what="$2" allowed
    allowed="$(lab_signal_number "${3:-}")"
    (( status > 128 && status <= 128 + 64 )) || return 0
    [[ $(( status - 128 )) == "$allowed" ]] && return 0
    echo "FAILED: $what ended by signal SIG$(kill -l $(( status - 128 )))" >&2
    return 1
}

lab_wait() {
    LAB_STATUS=0
    wait "$1" || LAB_STATUS=$?
    lab_forget_pid "$1"
    lab_judge "$LAB_STATUS" "$2" "${3:-}"
}

lab_running() {
    local state
    state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)"
    [[ -n $state && $state != Z ]]
}

# Until PID has ended, at most SECONDS; else it is killed and the caller fails.
lab_end_within() {
    local pid="$1" what="$2" seconds="$3" after="$4" waited=0
    while lab_running "$pid"; do
        if (( waited++ >= seconds * 10 )); then
            echo "FAILED: $what still ran $seconds s $after; killed" >&2
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            lab_forget_pid "$pid"
            return 1
        fi
        sleep 0.1
    done
}

lab_await() {
    lab_end_within "$1" "$2" "${3:-30}" "after it should have ended" || return 1
    lab_wait "$1" "$2"
}

lab_stop_pid() {
    local pid="$1" what
    what="$(cat "/proc/$pid/comm" 2>/dev/null || echo "process") (pid $pid)"
    if kill -TERM "$pid" 2>/dev/null; then
        lab_end_within "$pid" "$what" "$LAB_STOP_SECONDS" "after SIGTERM" || return 1
    fi
    # Whatever a program exits with on SIGTERM is its own business; only a crash fails.
    lab_wait "$pid" "$what" TERM
}

lab_stop_all() {
    local pid failed=0
    for pid in "${LAB_PIDS[@]}"; do lab_stop_pid "$pid" || failed=1; done
    LAB_PIDS=()
    return "$failed"
}
