#!/usr/bin/env bash
# Where the time of a first open goes, from the Return that confirms the Open
# dialog to the first loud sample at the sound server's sink, phase by phase.
#
#   bash bench/trace-open.sh [FILE] [ROUNDS] [OUTDIR]
#   BUILDS="before=DIR after=DIR" bash bench/trace-open.sh [FILE] [ROUNDS] [OUTDIR]
#
# Runs the harness's open-to-sound measurement (a fresh program each round,
# Ctrl+O, the path typed, Return) with MELODIN_TRACE=1, which makes the window
# and the engine write the moments of the open to stderr with the wall clock;
# bench/trace_phases.py lines them up with the harness's onset and prints the
# phase table. PERF_SOUND=pipewire runs it on PipeWire.
# BUILDS compares build folders (app/melodin in each) opened in turn, round by
# round, so that each open follows another build's as in the paired runs: a
# table for each, then each one's time to the stream's start and from there
# to the sound (the server's share).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PERF_DIR=$(cd "${PERF_DIR:-$ROOT/../shared/perf}" && pwd)
BUILDS=${BUILDS:-melodin=${BUILD:-$ROOT/build}}
ROUNDS=${2:-9}
OUT=${3:-$ROOT/build/perf/trace-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
labels=() apps=()
for pair in $BUILDS; do
    app=$(cd "${pair#*=}" && pwd)/app/melodin
    [[ -x $app ]] || { echo "build first: $app" >&2; exit 2; }
    labels+=("${pair%%=*}") apps+=("$app")
done

cd "$PERF_DIR"
./build.sh >/dev/null
FILE=${1:-}
if [[ -z $FILE ]]; then
    MEDIA=$(mktemp -d -t melodin-trace.XXXXXX)
    trap 'rm -rf "$MEDIA"' EXIT
    ./gen-media.sh "$MEDIA" >/dev/null
    FILE=$MEDIA/tone10.wav
fi
: >"$OUT/open2sound.log"
args=()
for i in "${!labels[@]}"; do
    : >"$OUT/${labels[i]}.trace"
    args+=(-g "${labels[i]}=env MELODIN_TRACE=1 ${apps[i]} 2>>$OUT/${labels[i]}.trace")
done
./open2sound.sh -r "$ROUNDS" -w 1 -f "$FILE" -o "$OUT/open2sound.log" "${args[@]}" >/dev/null
for label in "${labels[@]}"; do
    grep -E "^(warmup|run) .*label=$label " "$OUT/open2sound.log" >"$OUT/$label.o2s" || true
    ((${#labels[@]} == 1)) || echo "## $label"
    python3 "$ROOT/bench/trace_phases.py" "$OUT/$label.trace" "$OUT/$label.o2s" | tee "$OUT/$label.md"
    echo
done
((${#labels[@]} == 1)) || python3 "$ROOT/bench/trace_phases.py" --start "${labels[@]/#/$OUT/}" | tee "$OUT/start.md"
