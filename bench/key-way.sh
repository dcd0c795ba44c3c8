#!/usr/bin/env bash
# How long the harness's Return takes to reach the window: from just before
# `xdotool key Return` (where open-to-sound starts its clock) to the moment
# the window sees the key (MELODIN_TRACE=1), with the harness's recorder
# running on the sink as it does while measuring. The trace's last phase
# holds this way as well as the sound server's part.
#
#   bash bench/key-way.sh [ROUNDS]          (PERF_SOUND=pipewire: on PipeWire)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PERF_DIR=$(cd "${PERF_DIR:-$ROOT/../shared/perf}" && pwd)
APP=$(cd "${BUILD:-$ROOT/build}" && pwd)/app/melodin
ROUNDS=${1:-9}
[[ -x $APP ]] || { echo "build first: $APP" >&2; exit 2; }

WORK=$(mktemp -d -t melodin-keyway.XXXXXX)
trap '[[ -n ${PERF_ENV_FILE:-} ]] && "$PERF_DIR/env.sh" stop >/dev/null; rm -rf "$WORK"' EXIT
"$PERF_DIR/gen-media.sh" "$WORK/media" >/dev/null
FILE=$WORK/media/tone10.wav
eval "$("$PERF_DIR/env.sh" start)"
# shellcheck disable=SC1090
source "$PERF_ENV_FILE"
export DISPLAY XDG_RUNTIME_DIR PULSE_SERVER DBUS_SESSION_BUS_ADDRESS HOME=$WORK/home
mkdir -p "$HOME"
SINK=melodin_keyway_$$
module=$(pactl load-module module-null-sink "sink_name=$SINK" "sink_properties=device.description=$SINK")
export PULSE_SINK=$SINK

for ((r = 1; r <= ROUNDS; r++)); do
    parec --raw --format=s16le --rate=44100 --channels=2 --latency-msec=5 -d "$SINK.monitor" >/dev/null 2>&1 &
    recorder=$!
    # A process group of its own, so that the engine goes with the window.
    MELODIN_TRACE=1 setsid "$APP" 2>"$WORK/trace" &
    app=$!
    window=
    for ((i = 0; i < 100; i++)); do
        window=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1) || true
        [[ -n $window ]] && break
        sleep 0.1
    done
    xdotool windowactivate --sync "$window"
    xdotool key ctrl+o
    sleep 1.5
    xdotool type --delay 2 "$FILE"
    sleep 0.7
    told=$EPOCHREALTIME
    xdotool key Return
    sleep 1.2
    kill -TERM -- "-$app" "$recorder"
    wait "$app" "$recorder" 2>/dev/null || true
    seen=$(awk '/window Return pressed/ {print $2; exit}' "$WORK/trace")
    if [[ -z $seen ]]; then
        echo "round=$r: the window did not see the key" >&2
        continue
    fi
    python3 -c "print(f'round={$r} key_ms={$seen / 1000 - $told * 1000:.2f}')" | tee -a "$WORK/rounds"
done
touch "$WORK/rounds"
pactl unload-module "$module"

python3 - "$WORK/rounds" "${PERF_SOUND:-pulseaudio}" <<'EOF'
import statistics, sys
v = [float(line.split("key_ms=")[1]) for line in open(sys.argv[1])]
if not v:
    sys.exit("no round saw the key")
print(f"{sys.argv[2]}: the key's way {statistics.median(v):.1f} ms ({min(v):.1f}-{max(v):.1f}), {len(v)} rounds")
EOF
