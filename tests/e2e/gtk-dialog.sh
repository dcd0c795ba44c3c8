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
  wait_until 10 "no file dialog after Ctrl+O" dialog_shown
  # GTK fills the chooser (and selects the last file) after it shows, where
  # nothing outside can see it.
  sleep 0.5
}
# Waits for the dialog to go and the window to have the focus again.
dialog_closed() { wait_until 10 "the file dialog did not close" focused "$win"; }

start_app
show_dialog
grep -q libgtk-3 "/proc/$app/maps" || fail "the dialog is not GTK's: no GTK in the program"
echo "dialog: GTK's, window class $(xprop -id "$dialog" WM_CLASS 2>/dev/null | cut -d= -f2 || true)"
# GTK's location field, as a person types a path into it; it shows, and
# completes what is typed, out of sight: short pauses give it the time.
xdotool key ctrl+l
sleep 0.3
xdotool type --delay 5 "$media/tone.ogg"
sleep 0.4
xdotool key Return
dialog_closed
expect sound "a typed path" 1
# The three-second file ends before the next open, so that what is heard is
# that open's.
wait_until 10 "tone.ogg did not end" heard silence

show_dialog
xdotool key Return
dialog_closed
expect sound "the last file, offered again" 1
wait_until 10 "tone.ogg did not end" heard silence

show_dialog
xdotool key Escape
dialog_closed
expect silence "cancelled" 0.8
[[ -z $(wait_error_box 1) ]] || fail "cancelling the dialog showed a box"
echo "PASS: gtk-dialog"
