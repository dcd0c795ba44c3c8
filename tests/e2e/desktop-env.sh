# Sourced by the desktop tests: starts a private X server with a window
# manager, a PulseAudio server with a null sink and a recorder on its monitor,
# all on a display and runtime folder of their own, and stops them on exit.
# Provides helpers to start the program, drive it and listen to the sink.

set -euo pipefail

work=$(mktemp -d /tmp/melodin-e2e.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM PULSE_SERVER DBUS_SESSION_BUS_ADDRESS

# The X server picks a free display and tells us its number.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

# A private session bus, as a desktop session has; start_app after this
# finds it.
start_session_bus() {
  [[ -s $work/bus.address ]] && return
  dbus-daemon --session --fork --print-address=5 --print-pid=6 5>"$work/bus.address" 6>"$work/bus.pid"
  pids+=("$(cat "$work/bus.pid")")
  DBUS_SESSION_BUS_ADDRESS=$(cat "$work/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

# The sound server, and one recorder on its sink for as long as it runs, with
# low latency so that the sink renders in step. PulseAudio by default;
# MELODIN_SOUND=pipewire runs PipeWire with its PulseAudio service instead, as
# GNOME on Debian 12 does.
rec=$work/sink.raw
sound_pids=()
rec_pid=
start_pulseaudio() {
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr \
    --load="module-null-sink sink_name=nullsink" --load="module-native-protocol-unix" \
    >>"$work/pulse.log" 2>&1 &
  sound_pids=($!)
}
# pipewire, then wireplumber (which links streams to sinks, and needs a
# session bus), then pipewire-pulse; DISPLAY is not theirs (no X11 bell).
start_pipewire() {
  start_session_bus
  local -a e=(env -u DISPLAY "XDG_CONFIG_HOME=$HOME/.config" "XDG_STATE_HOME=$HOME/.local/state")
  "${e[@]}" pipewire >>"$work/pipewire.log" 2>&1 &
  sound_pids=($!)
  for _ in $(seq 100); do [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break; sleep 0.05; done
  "${e[@]}" wireplumber >>"$work/wireplumber.log" 2>&1 &
  sound_pids+=($!)
  for _ in $(seq 100); do pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"' && break; sleep 0.05; done
  "${e[@]}" pipewire-pulse >>"$work/pipewire.log" 2>&1 &
  sound_pids+=($!)
}
start_sound() {
  case ${MELODIN_SOUND:-pulseaudio} in
  pulseaudio) start_pulseaudio ;;
  pipewire) start_pipewire ;;
  *) echo "FAIL: MELODIN_SOUND=$MELODIN_SOUND: pulseaudio or pipewire"; exit 1 ;;
  esac
  pids+=("${sound_pids[@]}")
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null
  if [[ ${MELODIN_SOUND:-pulseaudio} == pipewire ]]; then
    pactl load-module module-null-sink sink_name=nullsink rate=44100 channels=2 >/dev/null
    pactl set-default-sink nullsink
  fi
  : >"$rec"
  parec -d nullsink.monitor --latency-msec=20 --raw --format=s16le --rate=44100 --channels=2 >"$rec" &
  rec_pid=$!
  pids+=("$rec_pid")
  for _ in $(seq 100); do [[ -s $rec ]] && break; sleep 0.1; done
  [[ -s $rec ]] || { echo "FAIL: the recorder hears nothing"; exit 1; }
}
stop_sound() {
  kill "$rec_pid" "${sound_pids[@]}" 2>/dev/null || true
  wait "$rec_pid" "${sound_pids[@]}" 2>/dev/null || true
}
start_sound

# The recording's size now, in whole frames.
mark() { local n; n=$(stat -c %s "$rec"); echo $((n / 4 * 4)); }

# sox's statistics of the recording between two marks.
sound_stats() {
  dd if="$rec" iflag=skip_bytes,count_bytes skip="$1" count=$(($2 - $1)) bs=65536 status=none |
    sox -t raw -r 44100 -e signed -b 16 -c 2 - -n remix - stat 2>&1
}
rms() { awk '/RMS +amplitude/ {print $3}'; }
freq() { awk '/Rough +frequency/ {print $3}'; }

# Listens for `secs` seconds from now and checks what came out: "sound" (a
# 440 Hz tone) or "silence". Prints what it heard under `label`.
expect() { # sound|silence label secs
  local a b level hz
  a=$(mark); sleep "$3"; b=$(mark)
  sound_stats "$a" "$b" >"$work/stat"
  level=$(rms <"$work/stat"); hz=$(freq <"$work/stat")
  if [[ $1 == sound ]]; then
    echo "$2: rms $level, $hz Hz"
    awk -v l="$level" -v f="$hz" 'BEGIN { exit !(l > 0.05 && f > 420 && f < 460) }' ||
      fail "$2: no 440 Hz tone at the sink: $(cat "$work/stat")"
  else
    echo "$2: rms $level"
    awk -v l="$level" 'BEGIN { exit !(l < 0.001) }' || fail "$2: the sink is not silent"
  fi
}

# Waits for a child process to end; sets exit_code to its code, or "hung".
wait_exit() {
  exit_code=hung
  for _ in $(seq $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then
      exit_code=0
      wait "$1" || exit_code=$?
      return
    fi
    sleep 0.1
  done
}

# The program's own words go with a failure: CI keeps nothing else.
fail() {
  echo "FAIL: $*"
  [[ -s $work/melodin.log ]] && { echo "--- the program's log, last lines:"; tail -n 40 "$work/melodin.log"; }
  exit 1
}

# Runs a command every 0.1 s until it succeeds, for up to `secs`: whether it
# did in time.
poll() { # secs command...
  local end=$((${EPOCHREALTIME/[.,]/} + $1 * 1000000))
  shift
  until "$@"; do
    ((${EPOCHREALTIME/[.,]/} < end)) || return 1
    sleep 0.1
  done
}

# Waits for what a command checks, and fails saying `why` if it is not so in
# time. Bounds are generous: a slow machine makes a test slower, not red.
wait_until() { # secs why command...
  poll "$1" "${@:3}" || fail "$2 (waited $1 s)"
}

# Whether a window has the focus.
focused() { [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]]; }
# Whether a window is off the screen: closed or hidden.
unmapped() { ! xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }

# Whether the sink sounds (at a tone's level) or is silent over 0.2 s.
heard() { # sound|silence
  local a b level
  a=$(mark); sleep 0.2; b=$(mark)
  level=$(sound_stats "$a" "$b" | rms)
  if [[ $1 == silence ]]; then
    awk -v l="$level" 'BEGIN { exit !(l < 0.001) }'
  else
    awk -v l="$level" 'BEGIN { exit !(l > 0.05) }'
  fi
}

# Waits up to 5 s for the sink to turn silent, or to sound, as the sound
# server's buffer plays out or fills; then listens as expect does.
expect_settled() { # sound|silence label secs
  for _ in $(seq 25); do heard "$1" && break; done
  expect "$@"
}

# Starts the program (arguments are passed on) and waits for its window:
# sets app and win.
start_app() {
  "$binary" "$@" >>"$work/melodin.log" 2>&1 &
  app=$!
  pids+=("$app")
  win=$(xdotool search --sync --limit 1 --name '^Мелодин 0\.1$')
}

# Whether a window other than the main one has the focus: sets dialog.
dialog_shown() {
  dialog=$(xdotool getactivewindow 2>/dev/null || echo none)
  [[ $dialog != "$win" && $dialog != none ]]
}

# Ctrl+O, then the path typed into the dialog's file name field; waits for
# the dialog to take it and go.
open_file() {
  xdotool windowfocus --sync "$win"
  xdotool key ctrl+o
  wait_until 10 "no file dialog after Ctrl+O" dialog_shown
  sleep 0.3 # its name field takes keys (nothing outside tells when)
  xdotool key ctrl+a
  xdotool type --delay 5 "$1"
  # Return may first close the name completer's popup.
  for _ in 1 2 3; do
    sleep 0.4
    xdotool key Return
    poll 2 unmapped "$dialog" && return
  done
  fail "the file dialog did not take $1: '$(xdotool getactivewindow getwindowname 2>&1)' has the focus"
}

# Clicks transport button N (0 is Play) of the bar under the menu.
button() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove --window "$win" $((28 * $1 + 14)) $((HEIGHT - 106 + 15)) click 1
}

# Waits up to `secs` for an error box (captioned with the program's title).
wait_error_box() {
  local box
  for _ in $(seq $(($1 * 10))); do
    box=$(xdotool search --onlyvisible --name '^Мелодин$' 2>/dev/null | head -n1 || true)
    [[ -n $box ]] && { echo "$box"; return; }
    sleep 0.1
  done
}

# Answers an error box with Return and waits for it to go.
dismiss() { # box
  xdotool windowfocus --sync "$1"
  xdotool key Return
  wait_until 10 "the error box stayed after Return" unmapped "$1"
}

# A private session bus with the accessibility bus on it, for reading the
# program's controls over AT-SPI; start_app after this exposes them.
start_a11y() {
  eval "$(dbus-launch --sh-syntax)"
  pids+=("$DBUS_SESSION_BUS_PID")
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}
