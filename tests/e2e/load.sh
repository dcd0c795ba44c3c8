#!/usr/bin/env bash
# Playback under load: the minute-long tone, opened through Ctrl+O with the
# box ticked, plays while stress-ng keeps every core busy with CPU work, then
# with disk writes and memory churn. Inside the tone the sink's recording may
# hold no silence longer than 20 ms, and the track bar must keep pace with the
# clock.
# Usage: load.sh MELODIN MEDIA_DIR [PHASE_SECONDS]  (or LOAD_PHASE_SECONDS)
# CI loads 20 s per phase; the whole minute, 30 s per phase:
#   tests/e2e/load.sh build/app/melodin build/tests/media 30
binary=$1
media=$(realpath "$2")
phase=${3:-${LOAD_PHASE_SECONDS:-20}}
here=$(dirname "$0")
source "$here/desktop-env.sh"

cpu_load=(--cpu "$(nproc)" --cpu-method matrixprod)
io_load=(--hdd 1 --hdd-bytes 512m --io 1 --vm 1 --vm-bytes 1g --temp-path "$work")
stress_pid=
load() {
  stress-ng "$@" --timeout $((phase + 30)) >>"$work/stress.log" 2>&1 &
  stress_pid=$!
  pids+=("$stress_pid")
}
unload() {
  kill "$stress_pid"
  wait "$stress_pid" || true
  echo "load average: $(cut -d' ' -f1 /proc/loadavg)"
}
# A recording offset with its time, for the analysis.
stamp() { echo "$(mark)@$(date +%s.%N)"; }

# The track bar is read over AT-SPI for as long as the file plays.
start_a11y
start_app
/usr/bin/python3 "$here/load_check.py" track >"$work/track" 2>"$work/track.log" &
pids+=($!)

# The load starts as the file opens: the dialog itself answers too slowly
# under load for typing into it to be reliable.
a=$(stamp)
open_file "$media/minute.mp3"
echo "phase 1, ${phase} s: stress-ng ${cpu_load[*]}"
load "${cpu_load[@]}"
sleep "$phase"
unload
echo "phase 2, ${phase} s: stress-ng ${io_load[*]}"
load "${io_load[@]}"
b=$(stamp)
sleep "$phase"
c=$(stamp)
unload

kill -0 "$app" 2>/dev/null || fail "the program died under load"
xdotool windowfocus --sync "$win"
xdotool key alt+F4
wait_exit "$app" 10
[[ $exit_code == 0 ]] || fail "the program ended with '$exit_code'"
/usr/bin/python3 "$here/load_check.py" gaps "$rec" "$work/track" 20 "cpu:$a:$b" "disk+memory:$b:$c" ||
  { tail -n 5 "$work/track.log"; fail "a gap in the sound or a stuck track bar under load"; }
echo "PASS: load"
