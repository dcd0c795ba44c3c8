#!/usr/bin/env bash
# No gap: with both cores busy, a MIDI file of a hundred voices and a 5.1
# file play from their first sound to their last with no silence over 5 ms,
# at the start and after a jump; the jump may leave one silence of its own
# (at most 1.5 s), where it was pressed. Prints the longest silence of each.
# Usage: gapless.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"
start_session_bus

analyse() { python3 "$(dirname "$0")/recording.py" "$@"; }
ctl() { playerctl -p melodin "$@" 2>&1; }
playing() { [[ $(ctl status || true) == Playing ]]; }

# A desktop's sound server runs real-time, and the recorder must not fall
# behind either: the load is for the program alone.
for pid in "${sound_pids[@]}" "$rec_pid"; do
  chrt -a -f -p 20 "$pid" || echo "note: $pid runs without real-time priority"
done
# PipeWire runs its graph in periods as short as the recorder asks for (20
# ms); under load a late period is recorded as 10 ms of silence of its own,
# whoever plays. Long periods keep the graph on time.
if [[ ${MELODIN_SOUND:-pulseaudio} == pipewire ]]; then
  pw-metadata -n settings 0 clock.force-quantum 4096 >/dev/null
fi

python3 "$(dirname "$0")/chord_midi.py" "$work/chord.mid" 100 12
gst-launch-1.0 -q audiotestsrc wave=sine freq=440 volume=0.2 num-buffers=1200 samplesperbuffer=480 \
  ! 'audio/x-raw,rate=48000,channels=6,channel-mask=(bitmask)0x3f' ! opusenc ! oggmux \
  ! filesink location="$work/six.opus"

start_app
stress-ng --cpu 2 --quiet &
load=$!
pids+=("$load")

# Each file is twelve seconds long; Step two seconds in lands at seven, so
# about seven seconds are heard. Both files are tried before the verdict.
faults=()
for file in chord.mid six.opus; do
  a=$(mark)
  open_file "$work/$file"
  wait_until 15 "$file did not start playing" playing
  sleep 2 # into the file before Step
  pressed=$(mark)
  button 5
  for _ in $(seq 150); do
    [[ $(ctl status || true) == Stopped ]] && break
    sleep 0.1
  done
  [[ $(ctl status || true) == Stopped ]] || fail "$file: still '$(ctl status || true)' 15 s after Step"
  # The last of it reaches the recording.
  wait_until 10 "$file: still heard after it stopped" heard silence
  b=$(mark)

  press_ms=$(( (pressed - a) * 10 / 1764 ))
  read -r first end length <<<"$(analyse span "$rec" "$a" "$b")"
  [[ $first != none ]] || fail "$file: nothing heard"
  (( end - press_ms > 3000 )) || faults+=("$file: the sound ended $(( end - press_ms )) ms after Step")
  # The jump's own silence: one, short, where Step was pressed.
  jump=none
  longest=0
  bad=()
  while read -r start len; do
    # A jump in a MIDI file renders everything before its target again,
    # which under this load takes up to a second: that wait is the jump's.
    if [[ $jump == none ]] && (( len <= 1500 && start >= press_ms - 300 && start <= press_ms + 300 )); then
      jump="$len ms at $start ms"
      continue
    fi
    (( len > longest )) && longest=$len
    (( len > 5 )) && bad+=("$len ms at $start ms")
  done < <(analyse silences "$rec" "$a" "$b" | grep -v '^longest')
  echo "$file: heard from $first to $end ms ($length ms); Step at $press_ms ms, its silence: $jump;" \
    "longest other silence: $longest ms"
  (( ${#bad[@]} == 0 )) || faults+=("$file: silences over 5 ms: ${bad[*]}")
done
kill "$load"
for f in "${faults[@]}"; do echo "FAIL: $f"; done
(( ${#faults[@]} == 0 )) || exit 1

xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
echo "PASS: gapless"
