#!/usr/bin/env bash
# What a playback stream made before "play" would save, on the sound server
# the harness runs (PERF_SOUND=pulseaudio|pipewire): bench/held-stream.c, in
# ROUNDS alternating rounds of a stream made at "play", one made 1.5 s
# earlier and left corked, and one held with a variable rate and moved to the
# file's rate at "play", then the medians (min-max) of each.
#
#   bash bench/held-stream.sh [ROUNDS]
#
# Needs libpulse-dev to build the fixture (the player itself does not).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PERF_DIR=$(cd "${PERF_DIR:-$ROOT/../shared/perf}" && pwd)
ROUNDS=${1:-9}
BIN=$(mktemp -d -t melodin-held.XXXXXX)
trap 'rm -rf "$BIN"; [[ -n ${PERF_ENV_FILE:-} ]] && "$PERF_DIR/env.sh" stop >/dev/null' EXIT
# shellcheck disable=SC2046
gcc -O2 -std=gnu11 -o "$BIN/held-stream" "$ROOT/bench/held-stream.c" $(pkg-config --cflags --libs libpulse) -lm

eval "$("$PERF_DIR/env.sh" start)"
# shellcheck disable=SC1090
source "$PERF_ENV_FILE"
# A new sink for every round: PulseAudio's null sink, once a stream with a
# long queue has played, renders far ahead and its monitor hears late.
for ((r = 1; r <= ROUNDS; r++)); do
    for mode in fresh held held-rate; do
        sink=held_stream_${r}_$mode
        module=$(pactl load-module module-null-sink "sink_name=$sink" "sink_properties=device.description=$sink")
        sleep 0.5
        "$BIN/held-stream" "$mode" "$sink" | tee -a "$BIN/rounds"
        pactl unload-module "$module"
    done
done

/usr/bin/python3 - "$BIN/rounds" "${PERF_SOUND:-pulseaudio}" <<'EOF'
import statistics, sys
rows = [dict(f.split("=") for f in line.split()) for line in open(sys.argv[1]) if line.startswith("mode=")]
print(f"| {sys.argv[2]} (n={len(rows) // 3}) | stream ready after play, ms | first sound after play, ms |")
print("|---|---|---|")
for mode in ("fresh", "held", "held-rate"):
    cells = []
    for key in ("made_ms", "heard_ms"):
        v = [float(r[key]) for r in rows if r["mode"] == mode and float(r["heard_ms"]) >= 0]
        cells.append(f"{statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f})" if v else "-")
    print(f"| {mode} | {cells[0]} | {cells[1]} |")
EOF
