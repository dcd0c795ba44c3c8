#!/usr/bin/env bash
# Builds the Debian package, installs it on this machine, plays a file with
# the installed program through the sound server, and removes it again.
# Skipped (77) where packages cannot be installed (not root, no sudo).
# Usage: package.sh BUILD_DIR MEDIA_DIR
build=$(realpath "$1")
media=$(realpath "$2")
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo -n true 2>/dev/null || { echo "SKIP: installing a package needs root"; exit 77; }
  sudo=(sudo -n)
fi
binary=/usr/bin/melodin
source "$(dirname "$0")/desktop-env.sh"

out=$work/package
(cd "$build" && cpack -G DEB -B "$out" >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$work/cpack.log")"
deb=$(ls "$out"/melodin_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for need in libseccomp2 gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-pulseaudio \
            timgm6mb-soundfont libqt6widgets6 libgstreamer1.0-0; do
  [[ $depends == *"$need"* ]] || fail "the package does not depend on $need"
done

[[ $(dpkg-deb -f "$deb" Recommends) == *qt6-gtk-platformtheme* ]] || fail "the package does not recommend the GTK file dialog"

remove() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq melodin >/dev/null 2>&1 || true; }
trap 'remove; cleanup' EXIT
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || fail "install: $(tail -5 "$work/apt.log")"
desktop-file-validate /usr/share/applications/org.melodin.Melodin.desktop || fail "installed .desktop file"
[[ -f /usr/share/icons/hicolor/scalable/apps/org.melodin.Melodin.svg ]] || fail "no scalable icon"
[[ -x /usr/libexec/melodin/melodin-engine ]] || fail "no media engine in /usr/libexec/melodin"

start_app
open_file "$media/minute.mp3"
sleep 1
expect sound "installed program playing" 1
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the installed program ended with '$exit_code'"
remove
[[ ! -e $binary ]] || fail "the package left $binary behind"
echo "PASS: package"
