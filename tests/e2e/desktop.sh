#!/usr/bin/env bash
# The real program on a desktop: open files through Ctrl+O and the file
# dialog, hear it at the sound server, stop and start it with the transport
# buttons, switch languages through the menus, leave through Exit and Alt+F4.
# Usage: desktop.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"

start_app some-file-that-must-be-ignored.wav
title=$(xdotool getwindowname "$win")
[[ $title == "Мелодин 0.1" ]] || fail "window title is '$title'"
eval "$(xdotool getwindowgeometry --shell "$win")"
[[ $WIDTH == 253 ]] || fail "window width is $WIDTH"
# Centred on the 1280x1024 screen (the title bar and the frame shift it down a little).
(( ${X} + WIDTH / 2 > 620 && ${X} + WIDTH / 2 < 660 && ${Y} + HEIGHT / 2 > 460 && ${Y} + HEIGHT / 2 < 570 )) ||
  fail "window is not centred: at $X,$Y"
echo "window: '$title' ${WIDTH}x${HEIGHT}"
expect silence "before any open" 0.5

# The engine gets ready while the Open dialog shows and makes the playback
# streams that the first file takes over, 16-bit and float: two streams at
# the mixer, corked.
xdotool windowfocus --sync "$win"
xdotool key ctrl+o
wait_until 10 "no file dialog after Ctrl+O" dialog_shown
two_made() { held=$(pactl list short sink-inputs); [[ $(grep -c . <<<"$held") == 2 ]]; }
poll 5 two_made || fail "not two streams made ahead: '$held'"
[[ $(pactl list sink-inputs | grep -cE '^\s+Corked: yes') == 2 ]] ||
  fail "the streams made ahead are not corked: $(pactl list sink-inputs)"
pactl list sink-inputs | awk -F': ' '/^[[:space:]]*Sample S/ {print $2}' | grep -q '^float32le 2ch' ||
  fail "no float stream made ahead: $(pactl list sink-inputs)"
xdotool key Escape
wait_until 10 "Escape did not close the dialog" focused "$win"
echo "mixer: two corked streams while the dialog shows"

# The MP3 decodes to 16-bit: it takes that stream, and the other goes.
open_file "$media/minute.mp3"
expect_settled sound "playing" 1.5
now=$(pactl list short sink-inputs | awk '{print $1}')
[[ $(grep -c . <<<"$now") == 1 ]] && grep -qx "$now" < <(awk '{print $1}' <<<"$held") ||
  fail "the first file did not take a stream made ahead: '$held', now '$(pactl list short sink-inputs)'"

# The sound mixer lists the stream under the program's name and icon, as
# music, titled with the file's name (it has no title tag).
inputs=$(pactl list sink-inputs)
for prop in 'application.name = "Melodin"' 'application.id = "org.melodin.Melodin"' \
            'application.icon_name = "org.melodin.Melodin"' 'media.role = "music"' 'media.title = "minute.mp3"'; do
  grep -qF "$prop" <<<"$inputs" || fail "the mixer's stream lacks $prop: $inputs"
done
echo "mixer: $(grep -F 'application.name' <<<"$inputs" | xargs), $(grep -F 'media.title' <<<"$inputs" | xargs)"

# The window is matched to its desktop entry: on X11 by its window class.
wm_class=$(xprop -id "$win" WM_CLASS | sed -n 's/.*", "\(.*\)"$/\1/p')
entry_class=$(sed -n 's/^StartupWMClass=//p' "$(dirname "$0")/../../resources/desktop/org.melodin.Melodin.desktop")
[[ -n $wm_class && $wm_class == "$entry_class" ]] || fail "window class '$wm_class', desktop entry's '$entry_class'"
echo "window class: $wm_class, as the desktop entry says"

# A file dragged from a file manager and dropped on the window opens as if
# chosen in the dialog, and plays (the box is ticked); several files or a
# folder are refused. (xdotool is no drag source: a small XDND one drops.)
drop() { /usr/bin/python3 "$(dirname "$0")/xdnd_drop.py" "$win" "$@"; }
button 2
expect_settled silence "stopped before a drop" 0.5
[[ $(drop "file://$media/minute.mp3") == accepted ]] || fail "a dropped file was refused"
expect_settled sound "a dropped file" 1
for uris in "file://$media/tone.wav file://$media/tone.mp3" "file://$media/names"; do
  # shellcheck disable=SC2086
  [[ $(drop $uris) == refused ]] || fail "the window took a drop of $uris"
done
echo "drops: one file taken and played; two files and a folder refused"

# Stop is the transport bar's third button, Play its first.
button 2
expect_settled silence "stopped" 1
button 0
expect_settled sound "played again" 1

# Untick the box and open again: silence until Play, then sound at once,
# however long the file waited.
xdotool mousemove --window "$win" 30 $((HEIGHT - 106 + 40)) click 1
open_file "$media/minute.mp3"
sleep 2 # a while in which it must not start
expect silence "opened unticked" 0.5
button 0
sleep 0.4 # "at once": heard this soon, not waited for
expect sound "play after waiting" 1

# Вид → Язык → English, and View → Language → Русский, through the real
# menus: the menu bar's "Вид" and "View" sit at these x positions.
# Whether at least n menus show: the program's windows but the main one and
# tooltips (a menu made anew may not say it is one).
menus_open() { # n
  local w n=0
  for w in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null); do
    [[ $w != "$win" ]] && ! xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP && n=$((n + 1))
  done
  ((n >= $1))
}
titled() { [[ $(xdotool getwindowname "$win") == "$1" ]]; }
choose_language() { # view_x keys_in_submenu expected_title
  xdotool windowfocus --sync "$win"
  xdotool mousemove --window "$win" "$1" 9 click 1
  wait_until 10 "the View menu did not open" menus_open 1
  xdotool key Down Right
  wait_until 10 "the Language submenu did not open" menus_open 2
  # shellcheck disable=SC2086
  xdotool key $2 Return
  poll 10 titled "$3" || true
  local title
  title=$(xdotool getwindowname "$win")
  echo "title: $title"
  [[ $title == "$3" ]] || fail "window title is '$title', not '$3'"
}
choose_language 130 Down "Melodin 0.1"
expect sound "after switching to English" 0.5
choose_language 100 "" "Мелодин 0.1"
choose_language 130 Down "Melodin 0.1"

# Exit asks in English; Return takes the default answer, Yes.
xdotool windowfocus --sync "$win"
xdotool key ctrl+x
question=$(xdotool search --sync --limit 1 --name '^Exit$')
wait_until 10 "the Exit question did not take the focus" focused "$question"
xdotool key Return
wait_exit "$app" 10
echo "exit code after Exit, Yes: $exit_code"
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
expect_settled silence "after exit" 0.8

# Alt+F4 closes at once, with no question.
start_app
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 5
echo "exit code after Alt+F4: $exit_code"
[[ $exit_code == 0 ]] || fail "Alt+F4 did not end the program at once ('$exit_code')"
echo "PASS: desktop"
