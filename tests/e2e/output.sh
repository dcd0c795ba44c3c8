#!/usr/bin/env bash
# The sound output: the stream made while the Open dialog shows is the one
# the first file plays in, moved to the file's own rate; a mono file and a
# file of six channels get streams of their own shape, and the server spreads
# mono over both sides; a file shorter than what a stream gathers before it
# starts plays to its end.
# Usage: output.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"
start_session_bus

inputs() { pactl list short sink-inputs | awk '{print $1}'; }
# The one stream's sample format, channels and rate, as "s16le 2ch 48000Hz".
shape() { pactl list sink-inputs | awk -F': ' '/^[[:space:]]*Sample S/ {print $2}'; }

start_app
xdotool windowfocus --sync "$win"
xdotool key ctrl+o
for _ in $(seq 50); do
  held=$(inputs)
  [[ -n $held ]] && break
  sleep 0.1
done
[[ -n $held ]] || fail "no stream made while the dialog shows"
xdotool key Escape
# The stream waits, corked, as long as a person takes to pick a file: the
# first file still starts at its beginning, not that far into silence.
sleep 2.5

# The pitch tells the rate: played at 44.1 kHz, the 440 Hz tone would be 404.
open_file "$media/tone48k.wav"
sleep 0.5
expect sound "a 48 kHz file first" 0.8
[[ $(inputs) == "$held" ]] || fail "the first file did not take the stream made ahead: '$held', now '$(inputs)'"
# (PipeWire goes on listing the rate the stream was made with.)
[[ $(shape) == "s16le 2ch "* ]] || fail "the first file's stream is '$(shape)'"

open_file "$media/mono.wav"
sleep 0.5
expect sound "a mono file" 0.8
[[ $(shape) == "s16le 1ch 44100Hz" ]] || fail "the mono file's stream is '$(shape)'"

open_file "$media/six.wav"
sleep 0.5
expect sound "six channels" 0.8
[[ $(shape) == "s16le 6ch 44100Hz" ]] || fail "the six-channel file's stream is '$(shape)'"
echo "streams: $(shape) for six channels"

open_file "$media/blip.wav"
sleep 1
for _ in $(seq 30); do
  status=$(playerctl -p melodin status 2>&1 || true)
  [[ $status == Stopped ]] && break
  sleep 0.1
done
[[ $status == Stopped ]] || fail "a 20 ms file is still '$status' after 3 s"
[[ -z $(wait_error_box 1) ]] || fail "an error box for a 20 ms file"

xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
echo "PASS: output"
