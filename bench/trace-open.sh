#!/usr/bin/env bash
# Where the time of a first open goes, from the Return that confirms the Open
# dialog to the first loud sample at the sound server's sink, phase by phase.
#
#   bash bench/trace-open.sh [FILE] [ROUNDS] [OUTDIR]
#
# Runs the harness's open-to-sound measurement (a fresh program each round,
# Ctrl+O, the path typed, Return) with MELODIN_TRACE=1, which makes the window
# and the engine write the moments of the open to stderr with the wall clock;
# bench/trace_phases.py lines them up with the harness's onset and prints the
# phase table. PERF_SOUND=pipewire runs it on PipeWire.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PERF_DIR=$(cd "${PERF_DIR:-$ROOT/../shared/perf}" && pwd)
BUILD=$(cd "${BUILD:-$ROOT/build}" && pwd)
APP=$BUILD/app/melodin
ROUNDS=${2:-9}
OUT=${3:-$ROOT/build/perf/trace-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
[[ -x $APP ]] || { echo "build first: $APP" >&2; exit 2; }

cd "$PERF_DIR"
./build.sh >/dev/null
FILE=${1:-}
if [[ -z $FILE ]]; then
    MEDIA=$(mktemp -d -t melodin-trace.XXXXXX)
    trap 'rm -rf "$MEDIA"' EXIT
    ./gen-media.sh "$MEDIA" >/dev/null
    FILE=$MEDIA/tone10.wav
fi
: >"$OUT/trace.log"
./open2sound.sh -r "$ROUNDS" -w 1 -f "$FILE" -o "$OUT/open2sound.log" \
    -g "melodin=env MELODIN_TRACE=1 $APP 2>>$OUT/trace.log" >/dev/null
python3 "$ROOT/bench/trace_phases.py" "$OUT/trace.log" "$OUT/open2sound.log" | tee "$OUT/phases.md"
