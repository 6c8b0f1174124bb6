#!/usr/bin/env bash
# The Debian package of this build tree, built with cpack, then installed with dpkg and removed
# again inside a private mount namespace whose /usr, /etc and /var are overlays on a tmpfs: the host's
# files and dpkg's database never change.
#   its file list and control fields; dpkg -i succeeds with the dependencies it names; the installed
#   desktop file validates and is the handler of pellora: links; the installed pellora hands pkexec
#   the installed core; dpkg --purge leaves none of the package's files behind.
# usage: package-install.sh BUILD_DIR VERSION      exit 0 pass, 77 cannot run, anything else failed
set -euo pipefail
build="${1:?usage: package-install.sh BUILD_DIR VERSION}" version="${2:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../lab/lib/netns.sh"

[[ $(id -u) -eq 0 ]] || lab_cannot_run "needs root for the mount namespace"
lab_require_tools cpack dpkg dpkg-deb unshare setpriv desktop-file-validate xdg-mime update-desktop-database python3

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "package-install: FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$work/out/pellora_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || fail "no $deb: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == pellora ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), the project's is $version"
depends="$(field Depends)"
# Named for the programs the two processes start; the libraries come from dpkg-shlibdeps.
for needed in iproute2 iptables pkexec libnss3-tools xdg-utils libc6 libssl3 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0; do
    [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done

expected_files="./usr/bin/pellora
./usr/libexec/pellora/pellora-core
./usr/share/applications/org.pellora.client.desktop
./usr/share/icons/hicolor/64x64/apps/pellora.png
./usr/share/polkit-1/actions/org.pellora.client.policy"
files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)"
[[ "$files" == "$expected_files" ]] || fail "the package holds: $files"
modes="$(dpkg-deb -c "$deb" | awk '$6 ~ /pellora(-core)?$/ && $1 !~ /^d/ {print $1, $2, $6}')"
[[ "$modes" == "-rwxr-xr-x root/root ./usr/bin/pellora
-rwxr-xr-x root/root ./usr/libexec/pellora/pellora-core" ]] || fail "programs: $modes"
echo "package-install: $(basename "$deb"): files and control fields as expected"

cp "$deb" "$work/pellora.deb"
chmod 755 "$work"
unshare --mount --propagation private bash "$here/package-install-inside.sh" "$work" || fail "inside the namespace"
echo "package-install: pass"
