#!/usr/bin/env bash
# The real program when the sound server goes away before the first open or
# while it plays, and when there is none at all: an error box or a clean stop, never a crash or a hang,
# and Play works again once the server is back.
# Usage: desktop-faults.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"

# The program connects to the sound server before the first open; the
# server restarts in between: the first open connects again and plays.
start_app
sleep 2
stop_sound
start_sound
open_file "$media/minute.mp3"
sleep 1
[[ -z $(wait_error_box 1) ]] || fail "an error box for a server that is back"
expect sound "first open after the server restarted" 1

stop_sound
box=$(wait_error_box 5)
kill -0 "$app" || fail "the program died with the sound server"
echo "server gone: error box ${box:-none}"
start_sound
if [[ -n $box ]]; then
  xdotool windowfocus --sync "$box"
  xdotool key Return
fi
sleep 0.5
[[ -z $(wait_error_box 1) ]] || fail "a second error box for the same failure"
button 0
sleep 1
expect sound "Play with the server back" 1

xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"

# No sound server at all: the window comes up and Open says why it cannot play.
stop_sound
start_app
open_file "$media/minute.mp3"
box=$(wait_error_box 5)
[[ -n $box ]] || fail "no error box when there is no sound output"
echo "no server: error box $box"
xdotool windowfocus --sync "$box"
xdotool key Return
sleep 0.3
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
echo "exit code: $exit_code"
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
echo "PASS: desktop-faults"
