#!/usr/bin/env bash
# The client namespace's half of browser-sign-in.sh: the real pellora on a private session bus and
# keyring, driven by xdotool; the desktop user's browser is the stub written here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/app-lab.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/window-driver.sh"
work="$BSI_WORK" shots="$BSI_SHOTS" mode="$BSI_MODE"
driver_name="browser-sign-in ($mode)" screenshot_program="$BSI_SCREENSHOT" driver_extra_logs="$work/browser.log"
log="$work/pellora.log"
pellora_pid=""
keyring_has() { secret-tool lookup service pellora account "$1" >/dev/null 2>&1; }
handler() { xdg-mime query default x-scheme-handler/pellora; }

if [[ "$mode" == installed ]]; then
    mkdir -p "$work/usr-layer"
    mount -t tmpfs tmpfs "$work/usr-layer"
    mkdir -p "$work/usr-layer/upper" "$work/usr-layer/work"
    mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr-layer/upper,workdir=$work/usr-layer/work" /usr
    cmake --install "$BSI_BUILD" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
    pellora=/usr/bin/pellora
    [[ "$(handler)" == org.pellora.client.desktop ]] || fail "the installed desktop file is not the handler: $(handler)"
else
    pellora="$BSI_BUILD/src/pellora"
    [[ -z "$(handler)" ]] || fail "a handler before the build tree's registration: $(handler)"
fi

# The desktop user's browser: the page it is sent to answers with a redirect, which it follows.
cat >"$work/stub-browser" <<STUB
#!/bin/sh
echo "opened \$1" >>"$work/browser.log"
location="\$(curl -s --cacert "$work/ca.pem" -D - -o /dev/null "\$1" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')"
echo "redirected to \$location" >>"$work/browser.log"
case "\$location" in
    pellora://auth/callback\?code=*) exec xdg-open "\$location" ;;
esac
exit 1
STUB
chmod 755 "$work/stub-browser"
mkdir -p "$XDG_DATA_HOME/applications" "$HOME/.config"
printf '[Desktop Entry]\nType=Application\nName=Stub browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
    "$work/stub-browser" >"$XDG_DATA_HOME/applications/stub-browser.desktop"
xdg-mime default stub-browser.desktop x-scheme-handler/https
: >"$work/browser.log"

window_session browser-keyring-password "$work/client.key"
window_start "$pellora"
wait_log "command=get_auth_state" "start-up"
window_find
if [[ "$mode" == installed ]]; then
    core_pid="$(pgrep -P "$pellora_pid" -x pellora-core)" || fail "no core beside the installed pellora"
    [[ "$(readlink "/proc/$core_pid/exe")" == /usr/libexec/pellora/pellora-core ]] ||
        fail "the core runs from $(readlink "/proc/$core_pid/exe")"
    [[ ! -e "$XDG_DATA_HOME/applications/org.pellora.client.local.desktop" ]] || fail "the installed pellora registered itself locally"
    [[ "$(handler)" == org.pellora.client.desktop ]] || fail "the handler changed to $(handler)"
    step "the installed pellora runs the installed core; the installed desktop file stays the handler"
else
    [[ "$(handler)" == org.pellora.client.local.desktop ]] || fail "the build tree did not register: $(handler)"
    grep -qx "Exec=$(readlink -f "$pellora") %u" "$XDG_DATA_HOME/applications/org.pellora.client.local.desktop" ||
        fail "the registration names another program"
    step "the build tree's pellora registered itself as the handler of pellora: links"
fi
sleep 3  # the sign-in screen's first paint

step "sign-in through the browser"
keyring_has access_token && fail "a token before sign-in"
click_until_logged 315 502 "command=start_oauth_flow" "the Google button's start_oauth_flow"
wait_log "^opened https://127.0.0.1:18443/auth/v1/authorize?provider=google&" "the browser opening the authorize page" 20 "$work/browser.log"
wait_log "^redirected to pellora://auth/callback?code=" "the authorize redirect" 20 "$work/browser.log"
# The log line leaves the query (the code) out.
wait_log "Deep link received urls=.*pellora://auth/callback" "the link handed to the running window" 20
wait_log "command=finish_oauth_flow" "finish_oauth_flow" 20
for _ in $(seq 50); do keyring_has refresh_token && break; sleep 0.2; done
keyring_has access_token && keyring_has refresh_token || fail "the tokens are not in the keyring after the browser sign-in"
[[ "$(grep -c 'Deep link received' "$log")" == 1 ]] || fail "the link arrived more than once"
step "signed in through the browser: both tokens in the keyring"
shot "browser-sign-in-$mode" 2

window_quit
step "pellora ended cleanly"
