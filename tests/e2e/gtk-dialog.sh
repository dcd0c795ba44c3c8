#!/usr/bin/env bash
# The Open dialog as GTK desktops show it (Qt's GTK theme, which the package
# recommends): a path typed into it opens, the file chosen last is offered
# again, and Escape changes nothing.
# Usage: gtk-dialog.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"
export QT_QPA_PLATFORMTHEME=gtk3

# Ctrl+O, then waits for the dialog to take the focus.
show_dialog() {
  xdotool windowfocus --sync "$win"
  xdotool key ctrl+o
  for _ in $(seq 50); do
    dialog=$(xdotool getactivewindow 2>/dev/null || echo none)
    [[ $dialog != "$win" && $dialog != none ]] && break
    sleep 0.1
  done
  [[ $dialog != "$win" && $dialog != none ]] || fail "no file dialog after Ctrl+O"
  sleep 0.5
}
# Waits for the dialog to go and the window to have the focus again.
dialog_closed() {
  for _ in $(seq 30); do
    [[ $(xdotool getactivewindow 2>/dev/null) == "$win" ]] && return
    sleep 0.1
  done
  fail "the file dialog did not close"
}

start_app
show_dialog
grep -q libgtk-3 "/proc/$app/maps" || fail "the dialog is not GTK's: no GTK in the program"
echo "dialog: GTK's, window class $(xprop -id "$dialog" WM_CLASS 2>/dev/null | cut -d= -f2 || true)"
# GTK's location field, as a person types a path into it.
xdotool key ctrl+l
sleep 0.3
xdotool type --delay 5 "$media/tone.ogg"
sleep 0.4
xdotool key Return
dialog_closed
expect sound "a typed path" 1
sleep 2.5

show_dialog
xdotool key Return
dialog_closed
expect sound "the last file, offered again" 1
sleep 2.5

show_dialog
xdotool key Escape
dialog_closed
expect silence "cancelled" 0.8
[[ -z $(wait_error_box 1) ]] || fail "cancelling the dialog showed a box"
echo "PASS: gtk-dialog"
