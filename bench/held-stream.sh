#!/usr/bin/env bash
# What a playback stream made before "play" would save, on the sound server
# the harness runs (PERF_SOUND=pulseaudio|pipewire): bench/held-stream.c, in
# ROUNDS alternating rounds of a stream made at "play", one made 1.5 s
# earlier and left corked, and one held with a variable rate and moved to the
# file's rate at "play", then the medians (min-max) of each: when the fixture
# itself heard the first sound, and when that sound was rendered at the sink
# as the harness's open-to-sound measures it (its recorder and pcmwatch).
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

"$PERF_DIR/build.sh" >/dev/null
PCMWATCH=${PERF_BUILD_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/melodin-perf/build}/pcmwatch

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
        # The harness's own measure beside it: when the first loud sample
        # was rendered, as open-to-sound stamps the players.
        rm -f "$BIN/ready" "$BIN/onset"
        (parec --raw --format=s16le --rate=44100 --channels=2 --latency-msec=5 -d "$sink.monitor" 2>/dev/null |
            "$PCMWATCH" onset -R "$BIN/ready" -w 300 -s 5 -x 300 >"$BIN/onset") &
        capture=$!
        for ((i = 0; i < 500; i++)); do [[ -s $BIN/ready ]] && break; sleep 0.01; done
        line=$("$BIN/held-stream" "$mode" "$sink")
        wait "$capture" || true
        onset=$(sed -n 's/.*onset_epoch=\([0-9.]*\).*/\1/p' "$BIN/onset")
        play=$(sed -n 's/.*play_epoch=\([0-9.]*\).*/\1/p' <<<"$line")
        rendered=none
        [[ -n $onset && -n $play ]] && rendered=$(/usr/bin/python3 -c "print(f'{($onset - $play) * 1000:.1f}')")
        echo "$line rendered_ms=$rendered" | tee -a "$BIN/rounds"
        pactl unload-module "$module"
    done
done

/usr/bin/python3 - "$BIN/rounds" "${PERF_SOUND:-pulseaudio}" <<'EOF'
import statistics, sys
rows = [dict(f.split("=") for f in line.split()) for line in open(sys.argv[1]) if line.startswith("mode=")]
print(f"| {sys.argv[2]} (n={len(rows) // 3}) | stream ready after play, ms | first sound heard after play, ms "
      "| first sound rendered after play, ms |")
print("|---|---|---|---|")
for mode in ("fresh", "held", "held-rate"):
    cells = []
    for key in ("made_ms", "heard_ms", "rendered_ms"):
        v = [float(r[key]) for r in rows
             if r["mode"] == mode and float(r["heard_ms"]) >= 0 and r.get(key, "none") != "none"]
        cells.append(f"{statistics.median(v):.1f} ({min(v):.1f}-{max(v):.1f})" if v else "-")
    print(f"| {mode} | {' | '.join(cells)} |")
EOF
