#!/usr/bin/env bash
# Melodin against its floors and peers, with the shared measuring harness:
# start-up, open-to-sound per format, playback cost, idle memory, then the
# in-process benchmarks (MIDI open, ten-hour FLAC, progress tick). Prints a
# ratio for every target and leaves the raw logs, the tables, a chart of the
# ratios and one of Melodin beside its best peer and the floor (bench/chart.py).
#
#   bash bench/perf.sh [OUTDIR]      (about 35 minutes; QUICK=1: a few)
#
# PERF_SOUND=pipewire runs it on PipeWire instead of PulseAudio; PARTS picks
# the parts (default "startup o2s play idle bench"); R_PLAY the rounds of each
# playback measurement (default 3); R_START the start-up rounds (default 40:
# the floor itself moves by a third between runs here, and 15 rounds cannot
# tell 5% apart).
#
# Needs the harness (PERF_DIR, default ../shared/perf beside the project), a
# built tree (BUILD, default build/) and the peers the harness compares with:
#   apt-get install mpv qmmp audacious vlc gstreamer1.0-plugins-base-apps gnuplot-nox
# Peers that are not installed are left out of the run.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PERF_DIR=$(cd "${PERF_DIR:-$ROOT/../shared/perf}" && pwd)
BUILD=$(cd "${BUILD:-$ROOT/build}" && pwd)
APP=$BUILD/app/melodin
OUT=${1:-$ROOT/build/perf/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
[[ -x $APP && -x $BUILD/bench/bench_player ]] || { echo "build first: $APP, $BUILD/bench/bench_player" >&2; exit 2; }

Q=${QUICK:-0}
R_START=${R_START:-40} R_O2S=7 R_PLAY=${R_PLAY:-3} D_PLAY=60 R_IDLE=5 R_BENCH=7
((Q)) && R_START=2 R_O2S=2 R_PLAY=1 D_PLAY=10 R_IDLE=1 R_BENCH=2
PARTS=" ${PARTS:-startup o2s play idle bench} "
part() { [[ $PARTS == *" $1 "* ]]; }

have() { command -v "$1" >/dev/null; }
# peer FLAG LABEL PROGRAM COMMAND: the harness arguments, when PROGRAM is installed.
peer() { if have "$3"; then printf '%s\n' "$1" "$2=$4"; fi; }

cd "$PERF_DIR"
./build.sh >/dev/null
MEDIA=$(mktemp -d -t melodin-perf.XXXXXX)
chmod 711 "$MEDIA" # vlc runs as nobody and must reach the files
trap './env.sh stop >/dev/null 2>&1 || true; rm -rf "$MEDIA"' EXIT
./gen-media.sh "$MEDIA/m" >"$OUT/media.log"
M=$MEDIA/m
cp "$BUILD/tests/media/tone.mid" "$M/tone.mid" 2>/dev/null \
    || printf 'MThd\0\0\0\6\0\0\0\1\1\xe0MTrk\0\0\0\x14\0\xff\x51\3\x07\xa1\x20\0\x90\x3c\x64\x83\x60\x80\x3c\0\0\xff\x2f\0' >"$M/tone.mid"
eval "$(./env.sh start)"
export PERF_ENV_FILE
{
    echo "# $(date -u) $(uname -srm), $(nproc) cores; melodin $(git -C "$ROOT" rev-parse --short HEAD)"
    echo "# harness: $PERF_DIR"
    echo "# sound server: ${PERF_SOUND:-pulseaudio}"
    echo "# playback window: $D_PLAY s"
} >"$OUT/about.log"

# The peers: label, then -c or -g argument.
startup_peers=() o2s_peers=()
mapfile -t startup_peers < <(
    peer -c audacious-gtk audacious 'audacious --gtk'
    peer -c audacious-qt audacious 'audacious --qt'
    peer -c qmmp qmmp qmmp
    peer -c mpv mpv 'mpv --vo=x11 --force-window=immediate --idle'
    peer -c vlc vlc 'lib/as-nobody.sh vlc --no-qt-privacy-ask')
mapfile -t o2s_peers < <(peer -g audacious-qt audacious 'audacious --qt')

if part startup; then
    echo "== start-up"
    ./startup.sh -r $R_START -w 2 -b floor -b floor-gst -o "$OUT/startup.log" \
        -c floor=perf-floor -c floor-gst=perf-floor-gst -c "melodin=$APP" "${startup_peers[@]}"
fi

if part o2s; then
    echo "== open to sound"
    for f in wav mp3 flac ogg; do
        base=(-b audacious-qt -b paplay) cli=(-c 'paplay=paplay {FILE}')
        [[ $f == mp3 ]] && base=(-b audacious-qt) cli=() # paplay plays no MP3
        ./open2sound.sh -r $R_O2S -w 1 "${base[@]}" -o "$OUT/open2sound-$f.log" -f "$M/tone10.$f" \
            "${cli[@]}" -g "melodin=$APP" "${o2s_peers[@]}"
    done
    ./open2sound.sh -r $R_O2S -w 1 -o "$OUT/open2sound-midi.log" -f "$M/tone.mid" -g "melodin=$APP"
fi

if part play; then
    echo "== playback cost"
    # paplay hands the file to the sound server: the floor of any player's
    # cost; a compressed file adds what decoding it alone costs.
    ./playcost.sh -P -r $R_PLAY -d $D_PLAY -S 3 -w 1 -b paplay -o "$OUT/playcost-wav.log" \
        -f "$M/music70.wav" -c 'paplay=paplay {FILE}' -g "melodin=$APP"
    for f in music70-320.mp3 music70.flac music70.ogg; do
        ./playcost.sh -P -r $R_PLAY -d $D_PLAY -S 3 -w 1 -o "$OUT/playcost-${f##*.}.log" -f "$M/$f" -g "melodin=$APP"
    done
    ./decodecost.sh -r $R_PLAY -o "$OUT/decodecost.log" "$M/music70-320.mp3" "$M/music70.flac" "$M/music70.ogg"
    # How often the threads wake while playing, in a run of its own: the
    # counter's start would count as the players' CPU.
    : >"$OUT/wakeups.log"
    W="$ROOT/bench/wakeups.sh $OUT/wakeups.log"
    ./playcost.sh -P -r $R_PLAY -d 20 -S 3 -w 0 -o "$OUT/playcost-wakeups.log" -f "$M/music70.wav" \
        -c "paplay=$W paplay 5 12 paplay {FILE}" -g "melodin=$W melodin 8 12 $APP"
fi

if part idle; then
    ./playcost.sh -P -r $R_IDLE -d 10 -S 3 -w 1 -b floor-gst -o "$OUT/playcost-idle.log" \
        -i floor -i floor-gst -i melodin -c floor=perf-floor -c floor-gst=perf-floor-gst -c "melodin=$APP"
fi
./env.sh stop >/dev/null

if part bench; then
    echo "== in process"
    "$BUILD/bench/bench_player" --benchmark_filter='Scale|midi' --benchmark_repetitions=$R_BENCH \
        --benchmark_report_aggregates_only=true --benchmark_format=json >"$OUT/bench.json"
fi

python3 "$ROOT/bench/targets.py" "$OUT" | tee "$OUT/targets.md"
bash lib/tables.sh "$OUT" >"$OUT/tables.md" 2>/dev/null || true
for f in "$OUT"/open2sound-{flac,ogg,midi}.log; do
    echo "### ${f##*/}"; echo
    grep -E '^run ' "$f" | python3 lib/summarize.py --markdown --base paplay 2>/dev/null \
        || grep -E '^run ' "$f" | python3 lib/summarize.py --markdown
    echo
done >>"$OUT/tables.md"
if have gnuplot; then
    gnuplot -e "data='$OUT/ratios.dat'; out='$OUT/ratios.png'" "$ROOT/bench/ratios.gp"
    python3 "$ROOT/bench/chart.py" "$OUT/chart.png" "${PERF_SOUND:-pulseaudio}=$OUT" || true
fi
echo "results: $OUT"
