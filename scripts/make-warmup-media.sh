#!/usr/bin/env bash
# Remakes the short pieces the media engine's warm-up plays before the first
# open (platform/engine/warmup/): a tenth of a second of a quiet 440 Hz tone,
# in Ogg Vorbis and in FLAC. They are compiled into the engine; rerun this
# only to change them.
set -euo pipefail
out=$(cd "$(dirname "${BASH_SOURCE[0]}")/../platform/engine/warmup" && pwd)
tone="audiotestsrc wave=sine freq=440 volume=0.01 num-buffers=1 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2"
gst-launch-1.0 -q $tone ! audioconvert ! vorbisenc ! oggmux ! filesink location="$out/tone.ogg"
gst-launch-1.0 -q $tone ! audioconvert ! flacenc ! filesink location="$out/tone.flac"
