#!/usr/bin/env bash
# The namespace half of package-install.sh: run under `unshare --mount`, WORK holds pellora.deb.
set -euo pipefail
work="${1:?usage: package-install-inside.sh WORK}"
fail() { echo "package-install: FAIL: $*" >&2; exit 1; }

mkdir -p "$work/layers"
mount -t tmpfs tmpfs "$work/layers"
for dir in usr etc var; do
    mkdir -p "$work/layers/$dir/upper" "$work/layers/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/layers/$dir/upper,workdir=$work/layers/$dir/work" "/$dir"
done

package_paths="/usr/bin/pellora /usr/libexec/pellora/pellora-core /usr/libexec/pellora
/usr/share/applications/org.pellora.client.desktop /usr/share/icons/hicolor/64x64/apps/pellora.png
/usr/share/polkit-1/actions/org.pellora.client.policy"
for path in $package_paths; do [[ -e "$path" ]] && fail "$path exists before the install"; done

dpkg -i "$work/pellora.deb" >"$work/dpkg-install.log" 2>&1 || { cat "$work/dpkg-install.log" >&2; fail "dpkg -i"; }
[[ "$(dpkg-query -W -f='${Status} ${Version}' pellora)" == "install ok installed $(dpkg-deb -f "$work/pellora.deb" Version)" ]] ||
    fail "dpkg status: $(dpkg-query -W -f='${Status}' pellora)"
echo "package-install: installed with dpkg"

desktop="/usr/share/applications/org.pellora.client.desktop"
report="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $report"
[[ -z "$report" ]] || fail "desktop-file-validate: $report"
grep -qx 'Exec=/usr/bin/pellora %u' "$desktop" || fail "Exec: $(grep Exec "$desktop")"
grep -qx 'MimeType=x-scheme-handler/pellora;' "$desktop" || fail "no MimeType for the scheme"
python3 - /usr/share/polkit-1/actions/org.pellora.client.policy <<'EOF' || fail "the polkit action"
import sys, xml.etree.ElementTree as tree
action = tree.parse(sys.argv[1]).getroot().find("action")
annotations = {a.get("key"): a.text for a in action.findall("annotate")}
assert annotations["org.freedesktop.policykit.exec.path"] == "/usr/libexec/pellora/pellora-core", annotations
assert all(action.find("defaults/" + d).text == "auth_admin" for d in ("allow_any", "allow_inactive", "allow_active"))
assert "Pellora" in action.find("message").text
EOF

home="$work/home"
mkdir -p "$home"
handler="$(env -i HOME="$home" PATH=/usr/bin:/bin xdg-mime query default x-scheme-handler/pellora)"
[[ "$handler" == org.pellora.client.desktop ]] || fail "xdg-mime names \"$handler\" for pellora: links"
echo "package-install: desktop file valid, the handler of pellora: links, polkit action for the core"

# The installed pellora, as an ordinary user, hands pkexec (a recording stub) the installed core.
stub="$work/stub"
mkdir -p "$stub"
chmod 1777 "$stub"
printf '#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "$(dirname "$0")/argv"\nexit 42\n' >"$stub/pkexec"
chmod 755 "$stub/pkexec"
status=0
unshare --net setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i HOME="$home" PATH="$stub:/usr/bin:/bin" DISPLAY=:7 /usr/bin/pellora >"$work/pellora.log" 2>&1 || status=$?
[[ "$status" == 42 ]] || { cat "$work/pellora.log" >&2; fail "pellora ended with $status, not pkexec's status"; }
[[ "$(cat "$stub/argv")" == "/usr/libexec/pellora/pellora-core
DISPLAY=:7" ]] || fail "pkexec was given: $(cat "$stub/argv")"
echo "package-install: the installed pellora starts the installed core through pkexec"

dpkg --purge pellora >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge"; }
for path in $package_paths; do [[ -e "$path" ]] && fail "$path is left after the removal"; done
left="$(ls /var/lib/dpkg/info | grep '^pellora\.' || true)"
[[ -z "$left" ]] || fail "dpkg still keeps $left"
dpkg-query -W pellora >/dev/null 2>&1 && fail "dpkg still knows the package"
echo "package-install: removed without leftovers"
