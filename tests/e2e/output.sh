#!/usr/bin/env bash
# The sound output: the stream made while the Open dialog shows is the one
# the first file plays in, moved to the file's own rate; a mono file and a
# file of six channels get streams of their own shape, and the server spreads
# mono over both sides; a file shorter than what a stream gathers before it
# starts plays to its end. Each sample format, rate and channel layout a file
# decodes to reaches the server as it is, at its pitch and for its length; a
# jump lands where it should; the engine has no way to the server but the
# window; a call the server holds music for holds the position too.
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
# Two are made, 16-bit and float: the first file takes one and the other goes.
took_held() { [[ $(grep -c . < <(inputs)) == 1 ]] && grep -qx "$(inputs)" <<<"$held"; }
# Escape before the dialog has the focus would go to the window.
wait_until 10 "no file dialog after Ctrl+O" dialog_shown
xdotool key Escape
# The stream waits, corked, as long as a person takes to pick a file: the
# first file still starts at its beginning, not that far into silence.
sleep 2.5

# The pitch tells the rate: played at 44.1 kHz, the 440 Hz tone would be 404.
open_file "$media/tone48k.wav"
sleep 0.5
expect sound "a 48 kHz file first" 0.8
took_held || fail "the first file did not take a stream made ahead: '$held', now '$(inputs)'"
# (PipeWire goes on listing the rate the stream was made with.)
[[ $(shape) == "s16le 2ch "* ]] || fail "the first file's stream is '$(shape)'"

open_file "$media/mono.wav"
sleep 0.5
expect sound "a mono file" 0.8
[[ $(shape) == "s16le 1ch 44100Hz" ]] || fail "the mono file's stream is '$(shape)'"

# Stopped, its stream is emptied and kept for a file of its shape; one at
# another rate needs a stream that can change rate, which this one was not
# made to: the server refuses it the new rate, and the file went unheard.
playerctl -p melodin stop
sleep 0.5
open_file "$media/mono8k.wav"
sleep 0.5
expect sound "an 8 kHz mono file after a stop" 0.8
[[ $(shape) == "s16le 1ch 8000Hz" ]] || fail "the 8 kHz file after a stop plays in '$(shape)'"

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

analyse() { python3 "$(dirname "$0")/recording.py" "$@"; }
ctl() { playerctl -p melodin "$@" 2>&1; }
wait_stopped() { # secs
  for _ in $(seq $(($1 * 10))); do
    [[ $(ctl status || true) == Stopped ]] && return
    sleep 0.1
  done
  fail "still '$(ctl status || true)' after $1 s"
}
# Our stream's sample format and channel map, one line a stream.
streams() {
  pactl list sink-inputs | awk -F': ' '/^[[:space:]]*Sample S/ {shape = $2}
    /^[[:space:]]*Channel Map/ {print shape " " $2}'
}

# Two seconds of 440 Hz in each shape: the stream is the file's, and the
# tone is heard at its pitch for its length.
shapes=(
  'mono8k.wav|s16le 1ch 8000Hz mono'
  's16-44k.wav|s16le 2ch 44100Hz front-left,front-right'
  's24-48k.wav|s24le 2ch 48000Hz front-left,front-right'
  'f32-96k.wav|float32le 2ch 96000Hz front-left,front-right'
  's24-51.flac|s24-32le 6ch 48000Hz front-left,front-right,front-center,lfe,rear-left,rear-right'
  's16-71.flac|s16le 8ch 48000Hz front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right'
)
# PipeWire's short periods, late under load, add silences of their own that
# would be measured as the file's, or cut a pitch in pieces.
quantum() { [[ ${MELODIN_SOUND:-pulseaudio} != pipewire ]] || pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null; }
quantum 4096
for row in "${shapes[@]}"; do
  IFS='|' read -r file want <<<"$row"
  a=$(mark)
  open_file "$media/$file"
  # The stream of the file before goes once it has played out.
  for _ in $(seq 50); do
    got=$(streams)
    [[ $got == "$want" ]] && break
    sleep 0.1
  done
  [[ $got == "$want" ]] || fail "$file: the server has '$got', not '$want'"
  # A stream made for the file is named after it, however soon the name came.
  title=$(pactl list sink-inputs | sed -n 's/^[[:space:]]*media.title = "\(.*\)"$/\1/p')
  [[ $title == "$file" ]] || fail "$file: the mixer names the stream '$title'"
  wait_stopped 8
  sleep 0.3
  b=$(mark)
  read -r first end length <<<"$(analyse span "$rec" "$a" "$b")"
  [[ $first != none ]] || fail "$file: nothing heard"
  (( length >= 1950 && length <= 2050 )) || fail "$file: heard for $length ms, not 2000"
  # 440 Hz over the whole tone, and no other pitch. (A late period of
  # PipeWire's can cut it in two.)
  runs=$(analyse pitches "$rec" "$a" "$b")
  awk '$3 < 432 || $3 > 448 {exit 1} {n += $2 - $1} END {exit !(n >= 1800)}' <<<"$runs" ||
    fail "$file: not 440 Hz throughout: $(xargs <<<"$runs")"
  echo "$file: '$got', heard for $length ms at $(awk '{print $3}' <<<"$runs" | xargs) Hz"
done

# Step (the sixth button) goes five seconds on from what is heard. Each
# second of steps.wav has a pitch of its own, 300 Hz + 100 Hz a second, so
# the recording tells where in the file the sound is at any time: before the
# press, what the window says; after it, where the jump landed.
a=$(mark)
open_file "$media/steps.wav"
ms() { echo $(( ($1 - a) * 10 / 1764 )); }
# Listens to what came since the last look, until the sound starts.
first=none
from=$a
for _ in $(seq 100); do
  to=$(mark)
  read -r first _ <<<"$(analyse span "$rec" "$from" "$to")"
  if [[ $first != none ]]; then
    first=$(( $(ms "$from") + first ))
    break
  fi
  from=$to
  sleep 0.05
done
[[ $first != none ]] || fail "steps.wav: nothing heard"
wait_ms=$(( 1300 - ($(ms "$(mark)") - first) ))
(( wait_ms > 0 )) && sleep "$(awk -v w="$wait_ms" 'BEGIN { printf "%.3f", w / 1000 }')"
asked=$(mark)
at=$(ctl position)
pressed=$(mark)
button 5
sleep 1.5
b=$(mark)
runs=$(analyse pitches "$rec" "$a" "$b")
# The file's time heard at a ms of the recording, from the run of steady
# pitch it falls in, or that ended just before (the first second's run starts
# with the sound).
heard() {
  awk -v t="$1" -v f="$first" '$1 <= t + 20 && t < $2 { run = $0; exit }
    $1 <= t && t < $2 + 100 { run = $0 }
    END { if (run == "") exit
      split(run, r, " "); k = int((r[3] - 250) / 100); d = r[3] - 300 - 100 * k; s = (t - (k ? r[1] : f)) / 1000
      if (d >= -15 && d <= 15) printf "%.3f %d\n", k + (s < 0.999 ? s : 0.999), r[3] }' <<<"$runs"
}
read -r from_s _ <<<"$(heard "$(ms "$asked")")"
read -r to_s before <<<"$(heard "$(ms "$pressed")")"
[[ -n $from_s && -n $to_s ]] || fail "steps.wav: no steady pitch at Step: $(xargs <<<"$runs")"
awk -v p="$at" -v lo="$from_s" -v hi="$to_s" 'BEGIN { exit !(p >= lo - 0.25 && p <= hi + 0.25) }' ||
  fail "steps.wav: the window said $at s while $from_s to $to_s s was heard"
read -r late hz <<<"$(awk -v p="$(ms "$pressed")" -v h="$before" '$1 >= p - 40 && ($3 - h > 15 || h - $3 > 15) {
  print $1 - p, $3; exit }' <<<"$runs")"
[[ -n $hz ]] || fail "steps.wav: no other pitch after Step at $to_s s: $(xargs <<<"$runs")"
# Where it lands: five seconds on from the press, or a little more for the
# time the click takes.
landed=$(( (hz + 50) / 100 - 3 ))
awk -v s="$to_s" -v l="$landed" -v h="$hz" 'BEGIN { d = h - 300 - 100 * l
  exit !(d >= -15 && d <= 15 && l >= int(s + 4.95) && l <= int(s + 5.4)) }' && (( late <= 500 )) ||
  fail "steps.wav: Step at $to_s s heard, then $hz Hz $late ms later: $(xargs <<<"$runs")"
echo "Step at $to_s s heard (the window said $at s): second $landed's $hz Hz $late ms after the press"
quantum 0

# The engine has no connection to the sound server: its sockets are the
# control pair to the window (descriptor 3) and pairs within itself (each
# GStreamer bus wakes its reader through one), and the server has no client
# in its name.
open_file "$media/minute.mp3"
sleep 1
expect sound "a long file" 0.5
engine=$(pgrep -P "$app" -x melodin-engine) || fail "no engine process under the window"
fds() { ls -l /proc/"$1"/fd | sed -n 's/.* \([0-9]*\) -> socket:\[\([0-9]*\)\]$/\1 \2/p'; }
peer() { ss -xn | awk -v i="$1" '$6 == i {print $8}'; }
engine_fds=$(fds "$engine")
window_fds=$(fds "$app")
while read -r fd inode; do
  other=$(peer "$inode")
  for server in "$XDG_RUNTIME_DIR/pulse/native" "$XDG_RUNTIME_DIR/pipewire-0"; do
    ! awk -v i="$inode" -v p="$server" '$7 == i && $8 == p' /proc/net/unix | grep -q . ||
      fail "the engine's descriptor $fd is the sound server's socket $server"
  done
  if [[ $fd == 3 ]]; then
    awk -v i="$other" '$2 == i' <<<"$window_fds" | grep -q . ||
      fail "the engine's descriptor 3 is not paired with the window (peer '$other'): $(ss -xn | grep -w "$inode")"
  else
    awk -v i="$other" '$2 == i' <<<"$engine_fds" | grep -q . ||
      fail "the engine's descriptor $fd reaches out of the engine (peer '$other'): $(ss -xn | grep -w "$inode")"
  fi
done <<<"$engine_fds"
grep -q '^3 ' <<<"$engine_fds" || fail "the engine has no control socket on descriptor 3: $(ls -l /proc/"$engine"/fd)"
clients=$(pactl list clients | awk -F' = ' '/application.process.id/ {gsub(/"/, "", $2); print $2}')
! grep -qx "$engine" <<<"$clients" || fail "the server has a client of the engine's ($engine)"
grep -qx "$app" <<<"$clients" || fail "the server has no client of the window's ($app): $(xargs <<<"$clients")"
echo "engine $engine: sockets on descriptors $(awk '{print $1}' <<<"$engine_fds" | xargs), 3 to the window," \
  "the rest paired within; the server's clients: $(xargs <<<"$clients")"

# A call corks music (module-role-cork): our stream corks, the position
# holds, and both go on once the call ends. PipeWire's PulseAudio service has
# no such module. The call lasts 4 s, long enough for two slow reads of the
# position in it.
corked() { pactl list sink-inputs | awk -F': ' '/^Sink Input/ {c = ""} /^[[:space:]]*Corked/ {c = $2}
  /application.name = "Melodin"/ {print c; exit}'; }
if pactl load-module module-role-cork trigger_roles=phone cork_roles=music >/dev/null 2>&1; then
  gst-launch-1.0 -q audiotestsrc wave=sine freq=1000 volume=0.5 num-buffers=400 samplesperbuffer=441 \
    ! audio/x-raw,rate=44100,channels=2 ! wavenc ! filesink location="$work/call.wav"
  paplay --property=media.role=phone "$work/call.wav" &
  phone=$!
  pids+=("$phone")
  for _ in $(seq 20); do
    [[ $(corked) == yes ]] && break
    sleep 0.1
  done
  [[ $(corked) == yes ]] || fail "our stream is not corked during a call: $(pactl list sink-inputs)"
  p1=$(ctl position)
  sleep 1
  p2=$(ctl position)
  [[ $(corked) == yes ]] || fail "the call ended before the position was read twice"
  awk -v a="$p1" -v b="$p2" 'BEGIN { d = b - a; exit !(d < 0.2 && d > -0.2) }' ||
    fail "the position went from $p1 to $p2 s while the call held our stream"
  wait_exit "$phone" 8
  for _ in $(seq 20); do
    [[ $(corked) == no ]] && break
    sleep 0.1
  done
  [[ $(corked) == no ]] || fail "our stream is still corked after the call"
  p3=$(ctl position)
  sleep 1
  p4=$(ctl position)
  awk -v a="$p3" -v b="$p4" 'BEGIN { exit !(b - a > 0.7) }' || fail "the position went from $p3 to $p4 s after the call"
  expect sound "after the call" 0.8
  echo "call: corked, position $p1 then $p2 s; after it $p3 then $p4 s"
else
  echo "note: no module-role-cork on this server; a call holding our stream is not tried"
fi

xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
echo "PASS: output"
