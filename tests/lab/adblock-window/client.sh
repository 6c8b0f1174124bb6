#!/usr/bin/env bash
# The client namespace's half of adblock-window.sh: the real pellora on a private session bus and
# keyring, driven by xdotool, two sessions in a row.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window-driver.sh"
work="$AW_WORK"
shots="$AW_SHOTS"
window_session adblock-keyring-password "$work/client.key"
driver_name=adblock-window screenshot_program="$AW_SCREENSHOT"

# A list from an earlier download in the core's own (tmpfs) home, so the first start loads rules.
lists="$(getent passwd root | cut -d: -f6)/.local/share/pellora/adblock/filter_lists"
mkdir -p "$lists"
printf '%s\n' '! lab list' '||doubleclick.net^' '||googlesyndication.com^' '||adservice.google.com^' \
    '||ads.example^' '||tracker.example^' '||pixel.example^' '||banner.example^' '||popup.example^' \
    '||beacon.example^' '||metrics.example^' >"$lists/lab-list.txt"

listening() { ss -Hltn 'sport = :9898' | grep -q '127\.0\.0\.1:9898'; }
quic_rule() { iptables -S OUTPUT 2>/dev/null | grep -q 'Pellora-BlockQUIC'; }
keyring_has() { secret-tool lookup service pellora account "$1" >/dev/null 2>&1; }
count() { grep -c -- "$1" "$log" || true; }
core_alive() { kill -0 "$core_pid" 2>/dev/null || fail "pellora-core ended ($1)"; }

# Until PATTERN is in the log COUNT times.
wait_count() {  # <pattern> <count> <what> [seconds]
    local _
    for _ in $(seq 1 $(( ${4:-30} * 10 ))); do
        [[ "$(count "$1")" -ge "$2" ]] && return 0
        kill -0 "$pellora_pid" 2>/dev/null || fail "pellora ended while waiting for $3"
        sleep 0.1
    done
    fail "no $3"
}

# A click on the ad blocker's switch, until the core has started (or stopped) the service COUNT times.
switch_adblock() {  # <log line> <count> <what>
    local attempt
    for attempt in 1 2 3; do
        click 837 172
        for _ in $(seq 100); do
            [[ "$(count "$1")" -ge "$2" ]] && return 0
            sleep 0.1
        done
        step "no $3 after click $attempt"
    done
    fail "no $3"
}

# The driver's sign_in knows a sign-in by the relay list's request, which the first one already
# logged: here the keyring's token tells, and the typing is retried while it is missing.
sign_in_again() {  # <email> <password>
    local attempt
    for attempt in 1 2 3; do
        sign_in "$1" "$2"
        for _ in $(seq 100); do keyring_has access_token && return 0; sleep 0.1; done
        step "no token after sign-in attempt $attempt"
    done
    fail "no token in the keyring after signing in again"
}

adblock_tab() { click 34 164; sleep 1; click 414 53; sleep 1; }
account_tab() { click 34 164; sleep 1; click 830 53; sleep 1; }

for session in 1 2; do
    step "session $session: start-up"
    window_start "$AW_PELLORA"
    wait_log "command=get_auth_state" "start-up"
    window_find
    sleep 3
    core_pid="$(ps -o pid=,comm= --ppid "$pellora_pid" | awk '$2 == "pellora-core" {print $1}')"
    [[ -n "$core_pid" ]] || fail "no pellora-core below the window process"
    listening && fail "something listens on 127.0.0.1:9898 before the ad blocker is on"
    quic_rule && fail "the QUIC rule is there before the ad blocker is on"

    if ! keyring_has access_token; then
        sign_in "adblock@pellora.test" "adblock-password"
        keyring_has access_token || fail "no token in the keyring after sign-in"
    fi
    sleep 2

    step "session $session: ad blocker on"
    adblock_tab
    started=$(count "Adblock service started")
    switch_adblock "Adblock service started" $((started + 1)) "ad-block start"
    listening || fail "the ad blocker's proxy does not listen on 127.0.0.1:9898"
    quic_rule || fail "no QUIC rule while the ad blocker is on"
    shot "session$session-adblock-on" 1

    step "session $session: Update Now"
    click_until_logged 795 582 "command=update_adblock_filters" "the list update request"
    wait_log "Manual filter list update complete" "the lists' reload" 60
    core_alive "after the list update"
    shot "session$session-updated" 1

    step "session $session: ad blocker off"
    stopped=$(count "Adblock service stopped")
    switch_adblock "Adblock service stopped" $((stopped + 1)) "ad-block stop"
    sleep 1
    core_alive "after the ad blocker was switched off"
    listening && fail "the proxy still listens after the ad blocker was switched off"
    quic_rule && fail "the QUIC rule is still there after the ad blocker was switched off"

    step "session $session: ad blocker on again"
    switch_adblock "Adblock service started" $((started + 2)) "second ad-block start"
    listening || fail "the proxy does not listen after the second start"

    step "session $session: Sign Out"
    account_tab
    click_until_logged 483 235 "command=logout" "the sign-out"
    wait_count "Adblock service stopped" $((stopped + 2)) "the ad blocker's stop at sign-out"
    sleep 1
    core_alive "after the sign-out"
    keyring_has access_token && fail "a token is left in the keyring after sign-out"
    listening && fail "the proxy still listens after sign-out"
    quic_rule && fail "the QUIC rule is still there after sign-out"
    shot "session$session-signed-out" 1

    step "session $session: sign in again"
    sign_in_again "adblock@pellora.test" "adblock-password"
    core_alive "after signing in again"
    shot "session$session-signed-in" 2

    step "session $session: Quit"
    window_quit
    grep -q "The core has ended" "$log" && fail "the core ended before Quit"
    for _ in $(seq 200); do kill -0 "$core_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$core_pid" 2>/dev/null && fail "the core is still running after Quit"
    listening && fail "the proxy still listens after Quit"
    quic_rule && fail "the QUIC rule is still there after Quit"
    step "session $session: the core lived until Quit; the proxy's listener and the QUIC rule are gone"
done
