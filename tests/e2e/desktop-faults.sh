#!/usr/bin/env bash
# The real program when the sound server goes away before the first open or
# while it plays, and when there is none at all; when a file crashes or hangs
# a decoder or is damaged, and when the media engine is killed: an error box
# or a clean stop, never a crash or a hang, and the next file plays.
# Usage: desktop-faults.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"

# The sound server restarts while the window is up, before its first open
# (the window connects when the Open dialog shows): the open connects to the
# new server and plays.
start_app
sleep 2 # the window up a while before the server goes
stop_sound
start_sound
open_file "$media/minute.mp3"
expect_settled sound "first open after the server restarted" 1
[[ -z $(wait_error_box 1) ]] || fail "an error box for a server that is back"

stop_sound
box=$(wait_error_box 5)
kill -0 "$app" || fail "the program died with the sound server"
echo "server gone: error box ${box:-none}"
start_sound
[[ -z $box ]] || dismiss "$box"
[[ -z $(wait_error_box 1) ]] || fail "a second error box for the same failure"
button 0
expect_settled sound "Play with the server back" 1

# Files that crash or hang a decoder, and one whose demuxer fails inside
# decodebin (the MP4 tone cut where its index begins): one box each, well
# before the 5 s an open may wait, the window answers, and the next file
# plays.
python3 - "$media/tone.m4a" "$work/cut.m4a" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 0
while data[at + 4:at + 8] != b"moov":
    at += struct.unpack(">I", data[at:at + 4])[0]
open(sys.argv[2], "wb").write(data[:at])
PY
for file in "$media/hostile/vorbis-rate.mp3" "$media/hostile/midi-status.m4a" "$work/cut.m4a"; do
  hostile=$(basename "$file")
  open_file "$file"
  # The dialog has taken the name: the open is under way.
  started=$(date +%s%N)
  box=$(wait_error_box 8)
  [[ -n $box ]] || fail "no error box for $hostile"
  took=$(( ($(date +%s%N) - started) / 1000000 ))
  echo "$hostile: error box after $took ms"
  (( took < 3000 )) || fail "the error box for $hostile took $took ms"
  kill -0 "$app" || fail "the program died with $hostile"
  dismiss "$box"
  [[ -z $(wait_error_box 1) ]] || fail "a second error box for $hostile"
  open_file "$media/minute.mp3"
  expect_settled sound "next file after $hostile" 1
done

# The engine killed while a file plays, found as a person would: one box,
# the window stays, the next open plays.
engine=$(pgrep -P "$app" -x melodin-engine) || fail "no engine process under the window"
kill -KILL "$engine"
box=$(wait_error_box 5)
[[ -n $box ]] || fail "no error box when the engine was killed"
kill -0 "$app" || fail "the program died with its engine"
# The box can show before the last sound played ahead of the kill has reached
# the recording; a stream left playing would still be heard after this.
sleep 0.3
expect silence "engine killed" 0.5
dismiss "$box"
[[ -z $(wait_error_box 1) ]] || fail "a second error box for the killed engine"
open_file "$media/minute.mp3"
expect_settled sound "next file after the engine was killed" 1

engine=$(pgrep -P "$app" -x melodin-engine) || fail "no engine process under the window"
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
! kill -0 "$engine" 2>/dev/null || fail "the engine outlived the program"

# No sound server at all: the window comes up and Open says why it cannot play.
stop_sound
start_app
open_file "$media/minute.mp3"
box=$(wait_error_box 5)
[[ -n $box ]] || fail "no error box when there is no sound output"
echo "no server: error box $box"
dismiss "$box"
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
echo "exit code: $exit_code"
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
echo "PASS: desktop-faults"
