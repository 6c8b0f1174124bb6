#!/usr/bin/env bash
# The client namespace's half of ui-looks.sh: the real pellora on a private session bus and keyring,
# driven by xdotool at window coordinates.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window-driver.sh"
work="$LOOKS_WORK"
shots="$LOOKS_SHOTS"
window_session looks-keyring-password "$work/client.key"
app_lab_filter_list
window_start "$LOOKS_PELLORA"
driver_name=ui-looks screenshot_program="$LOOKS_SCREENSHOT"

logged() { grep -c -- "$1" "$log" || true; }
wait_logged() {  # <pattern> <times> <what>
    local _
    for _ in $(seq 100); do
        (( $(logged "$1") >= $2 )) && return 0
        sleep 0.1
    done
    fail "no $3"
}
type_into() {  # <x> <y> <text>: the field at x,y cleared, then the text
    click "$1" "$2"; xdotool key ctrl+a BackSpace; xdotool type --delay 30 "$3"; sleep 1
}

# How many pixels of a box of a screenshot are within 24 of a colour in every channel.
pixels_near() {  # <shot> <#rrggbb> <left,top,right,bottom> (window coordinates)
    local left top right bottom
    IFS=, read -r left top right bottom <<<"$3"
    python3 "$LOOKS_PIXEL" "$shots/$1.png" "$2" 24 "$((X + left)),$((Y + top)),$((X + right)),$((Y + bottom))"
}
expect_share() {  # <shot> <#rrggbb> <box> <min %> <what>
    local left top right bottom share
    IFS=, read -r left top right bottom <<<"$3"
    share=$(( $(pixels_near "$1" "$2" "$3") * 100 / ((right - left + 1) * (bottom - top + 1)) ))
    (( share >= $4 )) || fail "$5: $share% of the box near $2 in $1.png, not $4%"
    step "$5: $share% near $2"
}

wait_log "command=get_auth_state" "start-up"
window_find
sleep 3  # the sign-in screen's first paint

step "a refused password at 900x640"
type_into 233 280 "looks@pellora.test"
type_into 233 352 "wrong-password"
xdotool key Return
wait_log "command=login" "the sign-in request"
shot wrong-password-900x640 2
expect_share wrong-password-900x640 "#ef4444" 77,342,79,414 90 "the error's red edge"

step "the browser sign-in, then its cancel"
click 153 536  # "Apple", under the error
wait_log "command=start_oauth_flow" "the browser sign-in"
shot browser-wait 1
logins=$(logged "command=login")
click 233 452  # "Waiting for browser..." with its cross
sleep 2
[[ $(logged "command=login") == "$logins" ]] || fail "cancelling the browser wait sent the password form"
shot browser-cancelled 0
red=$(pixels_near browser-cancelled "#ef4444" 77,300,391,430)
[[ "$red" == 0 ]] || fail "the error is still shown after the cancel ($red red pixels)"
step "cancelled: no command, no error"

step "a refused password at 380x640"
type_into 233 352 "wrong-password"
xdotool key Return
wait_logged "command=login" 2 "the second sign-in request"
window_resize 380 640
shot wrong-password-380x640 2

step "the footer's link takes a click at 380x640: sign up there"
click 258 565  # "Sign up now"
sleep 1
type_into 190 202 "new@pellora.test"
type_into 190 275 "new-password"
xdotool key Return
wait_log "command=signup" "the sign-up request"
wait_log "command=fetch_servers" "the relay list after the sign-up"

# As root the core keeps its files under root's own home (a tmpfs of this mount namespace).
prefs_home="$XDG_DATA_HOME"
[[ $(id -u) -eq 0 ]] && prefs_home="$(getent passwd root | cut -d: -f6)/.local/share"
prefs="$prefs_home/pellora/preferences.json"

# In one theme: the drop-down, the favourite's star, the search field, the narrow connect bar and the
# settings tabs. Colours: the theme's page background and surface, the bar's location text.
looks_in_theme() {  # <theme> <page background> <surface> <location text colour>
    local theme=$1
    window_resize 900 640
    click 34 164
    sleep 1
    click 137 53  # the "Connection" tab
    shot "select-bonding-$theme-900x640" 2
    # The field right of its value text: the page's own background, never a light native one.
    expect_share "select-bonding-$theme-900x640" "$2" 200,200,800,224 90 "the Bonding Mode field in $theme"
    click 484 212
    shot "select-bonding-open-$theme-900x640" 1
    xdotool key Escape

    click 34 117
    sleep 2
    if [[ $theme == light ]]; then
        click 376 198  # Frankfurt's star
        wait_log "command=save_favorites" "the favourite's save"
    fi
    type_into 237 118 "fra"
    shot "servers-$theme-900x640" 1
    expect_share "servers-$theme-900x640" "#f59e0b" 368,190,384,206 4 "the favourite's star in $theme"
    # Between the typed text and our clear button: bare field, where WebKit would draw its own.
    expect_share "servers-$theme-900x640" "$3" 300,108,358,128 99 "the search field's one clear button in $theme"

    window_resize 380 640
    click 63 610
    shot "connect-bar-$theme-380x640" 3
    expect_share "connect-bar-$theme-380x640" "$4" 82,345,196,360 8 "the connect bar's location text in $theme"
    click 316 610
    shot "settings-tabs-$theme-380x640" 2
    # The current tab, "Connection", a third of the width wide: the tabs stand in rows of three.
    expect_share "settings-tabs-$theme-380x640" "#3b82f6" 70,36,120,44 90 "the settings tabs in rows of three in $theme"
}

step "light theme (the desktop's default)"
looks_in_theme light "#f1f5f9" "#ffffff" "#d4d4d8"

step "dark theme, chosen with the Color Scheme drop-down"
window_resize 900 640
click 34 164
sleep 1
click 553 53  # the "Appearance" tab
sleep 1
click 484 212
sleep 1
xdotool key Escape
xdotool type --delay 100 "D"  # the select's type-ahead: "Dark"
saved=0
for _ in $(seq 50); do
    if grep -q '"theme": "dark"' "$prefs" 2>/dev/null; then saved=1; break; fi
    sleep 0.1
done
[[ "$saved" == 1 ]] || fail "preferences.json does not hold the dark theme: $(cat "$prefs" 2>&1)"
shot "select-theme-dark-900x640" 2
expect_share "select-theme-dark-900x640" "#09090b" 200,200,800,224 90 "the Color Scheme field in dark"

step "the ad blocker on: its Filter Level drop-down in dark"
click 414 53  # the "Ad Blocker" tab
sleep 1
click 837 172  # its switch
wait_log "command=enable_adblock" "the ad blocker's start"
shot "select-filter-level-dark-900x640" 2
expect_share "select-filter-level-dark-900x640" "#09090b" 300,246,800,270 90 "the Filter Level field in dark"
click 837 172
wait_log "command=disable_adblock" "the ad blocker's stop"
looks_in_theme dark "#09090b" "#121215" "#a1a1aa"

step "1280x1024"
window_resize 1280 1024
click 34 164
shot "settings-dark-1280x1024" 2
click 34 117
shot "servers-dark-1280x1024" 2

window_quit
