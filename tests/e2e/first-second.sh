#!/usr/bin/env bash
# The first seconds: on a sink that nothing else asks to mix early, so that
# the server mixes as far ahead as the stream allows, a file is heard from
# its start in its own time. Sound the server mixed and then dropped puts
# the position ahead of the time played; a late start or a gap, behind it.
# Each file in a fresh program, on a sink of its own. Prints how far off.
# Usage: first-second.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"
start_session_bus

export MELODIN_TRACE=1
now_ms() { echo $((${EPOCHREALTIME/[.,]/} / 1000)); }
# When the window started the stream, in ms of the wall clock.
started() {
  local us
  us=$(awk '/ window uncork sent$/ {print $2; exit}' "$work/melodin.log")
  [[ -n $us ]] && echo $((us / 1000))
}
has_started() { [[ -n $(started) ]]; }

for file in tagged.ogg minute.mp3; do
  # A sink of its own: the recorder of the other asks it for short blocks,
  # and one played before still holds what it mixed ahead.
  export PULSE_SINK=first_$file
  pactl load-module module-null-sink "sink_name=$PULSE_SINK" >/dev/null
  : >"$work/melodin.log"
  start_app
  # The streams made while the dialog shows set what the sink mixes ahead.
  xdotool windowfocus --sync "$win"
  xdotool key ctrl+o
  wait_until 10 "no file dialog after Ctrl+O" dialog_shown
  xdotool key Escape
  sleep 2.5
  open_file "$media/$file"
  wait_until 10 "$file did not start" has_started
  start=$(started)
  for at in 2500 6000; do
    wait_ms=$((start + at - $(now_ms)))
    ((wait_ms <= 0)) || sleep "$((wait_ms / 1000)).$(printf %03d $((wait_ms % 1000)))"
    position=$(playerctl -p melodin position)
    off=$(awk -v p="$position" -v e="$(($(now_ms) - start))" 'BEGIN { printf "%d", p * 1000 - e }')
    echo "$file: ${off} ms off at $((at / 1000)).$((at % 1000 / 100)) s"
    ((off > -150 && off < 150)) || fail "$file: the position is ${off} ms off the time played, ${at} ms in"
  done
  kill "$app"
  wait "$app" 2>/dev/null || true
done
