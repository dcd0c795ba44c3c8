#!/usr/bin/env bash
# How long the harness's Return takes to reach the window: from just before
# `xdotool key Return` (where open-to-sound starts its clock) to the moment
# the window sees the key (MELODIN_TRACE=1), with the harness's recorder
# running on the sink as it does while measuring. The trace's last phase
# holds this way as well as the sound server's part.
#
#   bash bench/key-way.sh [ROUNDS]          (PERF_SOUND=pipewire: on PipeWire)
#
# The window is started and its Open dialog filled by the harness's own GUI
# driver (lib/gui.sh), with a HOME kept from round to round as it keeps one.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PERF_DIR=$(cd "${PERF_DIR:-$ROOT/../shared/perf}" && pwd)
APP=$(cd "${BUILD:-$ROOT/build}" && pwd)/app/melodin
ROUNDS=${1:-9}
[[ -x $APP ]] || { echo "build first: $APP" >&2; exit 2; }

# shellcheck disable=SC1091
source "$PERF_DIR/lib/common.sh"
# shellcheck disable=SC1091
source "$PERF_DIR/lib/gui.sh"
perf_need_build
perf_env_start
app=
cleanup() {
    [[ -n $app ]] && { kill -TERM -- "-$app" 2>/dev/null || true; }
    perf_sink_drop
    perf_env_stop
}
trap cleanup EXIT
perf_sink_new
perf_tmp
"$PERF_DIR/gen-media.sh" "$PERF_TMP/media" >/dev/null
FILE=$PERF_TMP/media/tone10.wav
TRACE=$PERF_TMP/trace

for ((r = 1; r <= ROUNDS; r++)); do
    parec --raw --format=s16le --rate=44100 --channels=2 --latency-msec=5 -d "$PERF_SINK.monitor" >/dev/null 2>&1 &
    recorder=$!
    : >"$TRACE"
    perf_gui_start keyway "env MELODIN_TRACE=1 $APP" "" "$TRACE" || true
    app=$PERF_GUI_PID
    if [[ -n $PERF_GUI_WID ]] && perf_gui_dialog "$app" ctrl+o "$FILE"; then
        told=$EPOCHREALTIME
        xdotool key Return
        sleep 1.2
    fi
    kill -TERM -- "-$app" "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
    app=
    seen=$(awk '/window Return pressed/ {print $2; exit}' "$TRACE")
    if [[ -z $seen || -z ${told:-} ]]; then
        echo "round=$r: the window did not see the key" >&2
        continue
    fi
    python3 -c "print(f'round={$r} key_ms={$seen / 1000 - $told * 1000:.2f}')" | tee -a "$PERF_TMP/rounds"
    unset told
done
touch "$PERF_TMP/rounds"

python3 - "$PERF_TMP/rounds" "${PERF_SOUND:-pulseaudio}" <<'EOF'
import statistics, sys
v = [float(line.split("key_ms=")[1]) for line in open(sys.argv[1])]
if not v:
    sys.exit("no round saw the key")
print(f"{sys.argv[2]}: the key's way {statistics.median(v):.1f} ms ({min(v):.1f}-{max(v):.1f}), {len(v)} rounds")
EOF
