#!/usr/bin/env bash
# The real program in a desktop session's media controls (MPRIS on the
# session bus), driven by playerctl as a shell, a lock screen or a phone
# remote would: what they show follows the window, and what they do is heard.
# Usage: mpris.sh MELODIN MEDIA_DIR
binary=$1
media=$(realpath "$2")
source "$(dirname "$0")/desktop-env.sh"
start_session_bus

ctl() { playerctl -p melodin "$@" 2>&1; }
# Waits up to 3 s for the controls to say `want` of `what` (status, ...).
expect_ctl() { # want what...
  local want=$1 got; shift
  for _ in $(seq 30); do
    got=$(ctl "$@" || true)
    [[ $got == "$want" ]] && return
    sleep 0.1
  done
  fail "playerctl $* says '$got', not '$want'"
}

# Every Seeked the controls are sent, as "int64 <µs>" lines.
dbus-monitor --session "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked'" \
  >"$work/seeked.log" 2>&1 &
pids+=($!)
seeked_count() { grep -c '^ *int64 ' "$work/seeked.log" || true; }
last_seeked() { awk '/^ *int64 / {v = $2} END {print v}' "$work/seeked.log"; }
# Waits up to 5 s for more than `n` Seeked signals.
expect_seeked_after() { # n what
  for _ in $(seq 50); do
    (( $(seeked_count) > $1 )) && return
    sleep 0.1
  done
  fail "no Seeked after $2"
}

start_app
# Published a moment after the window shows.
expect_ctl Stopped status
[[ $(playerctl -l) == melodin ]] || fail "the controls list '$(playerctl -l)', not melodin"
identity=$(gdbus call --session --dest org.mpris.MediaPlayer2.melodin --object-path /org/mpris/MediaPlayer2 \
  --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 DesktopEntry)
[[ $identity == "(<'org.melodin.Melodin'>,)" ]] || fail "DesktopEntry is $identity"

# A second copy takes a name of its own.
"$binary" >>"$work/melodin.log" 2>&1 &
second=$!
pids+=("$second")
expect_ctl "melodin.instance$second" -p "melodin.instance$second" -l
kill "$second"

# Nothing open: a remote Play does nothing, and says nothing.
ctl play >/dev/null || true
sleep 0.8 # nothing may change: a while in which a change would have shown
expect_ctl Stopped status
[[ -z $(wait_error_box 1) ]] || fail "a remote Play with nothing open showed a box"
expect silence "remote Play with nothing open" 0.5

open_file "$media/minute.mp3"
expect_ctl Playing status
expect sound "opened" 1
# The length the track bar takes: the minute and the encoder's padding.
read -r title length <<<"$(ctl metadata --format '{{xesam:title}} {{mpris:length}}')"
[[ $title == minute.mp3 ]] && (( length >= 60000000 && length < 60100000 )) ||
  fail "metadata says '$title', $length µs"
echo "metadata: $(ctl metadata --format '{{xesam:title}}, {{mpris:length}} µs, {{xesam:url}}')"

ctl play-pause >/dev/null
expect_ctl Paused status
expect_settled silence "paused from the controls" 0.8
ctl play-pause >/dev/null
expect_ctl Playing status
expect_settled sound "played from the controls" 1

# A jump forward, as Step does: the controls are told, and see the new
# position.
seeks=$(seeked_count)
before=$(ctl position)
ctl position 10+ >/dev/null
expect_seeked_after "$seeks" "a 10 s jump"
after=$(ctl position)
awk -v a="$before" -v b="$after" -v s="$(last_seeked)" \
  'BEGIN { exit !(b - a > 9 && b - a < 12 && s / 1e6 - a > 9 && s / 1e6 <= b) }' ||
  fail "position $before, then $after after a 10 s jump told at $(last_seeked) µs"
echo "position: $before s, then $after s; told $(last_seeked) µs"
expect_settled sound "after the jump" 1

ctl stop >/dev/null
expect_ctl Stopped status
expect_settled silence "stopped from the controls" 0.8

# The file's own tags name the track.
open_file "$media/tagged.ogg"
expect_ctl Playing status
expect_ctl "Tone|Sines|Tests" metadata --format '{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}'
echo "tagged: $(ctl metadata --format '{{xesam:title}} by {{xesam:artist}} from {{xesam:album}}')"

# The mixer's volume is the controls' volume, both ways.
ctl volume 0.5 >/dev/null
expect_ctl 0.500000 volume
pactl list sink-inputs | grep -qE '^\s+Volume: .* 50% ' || fail "the mixer does not show 50%: $(pactl list sink-inputs)"
input=$(pactl list short sink-inputs | awk 'NR == 1 {print $1}')
pactl set-sink-input-volume "$input" 25%
expect_ctl 0.250000 volume
echo "volume: 0.5 from the controls is the mixer's 50%; the mixer's 25% is the controls' $(ctl volume)"

# Played to the end, Play starts again from the start: a jump, told too.
open_file "$media/short.wav"
expect_ctl "short.wav Stopped" metadata --format '{{xesam:title}} {{status}}'
seeks=$(seeked_count)
ctl play >/dev/null
expect_seeked_after "$seeks" "Play at the end"
(( $(last_seeked) < 500000 )) || fail "Play at the end told $(last_seeked) µs"
echo "play at the end: told $(last_seeked) µs"

# Quit closes the window as its close button does: no question.
# (playerctl has no command for it.)
gdbus call --session --dest org.mpris.MediaPlayer2.melodin --object-path /org/mpris/MediaPlayer2 \
  --method org.mpris.MediaPlayer2.Quit >/dev/null
wait_exit "$app" 5
echo "exit code after a remote Quit: $exit_code"
[[ $exit_code == 0 ]] || fail "a remote Quit did not end the program ('$exit_code')"
echo "PASS: mpris"
