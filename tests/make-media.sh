#!/usr/bin/env bash
# Generates the sound files and bad inputs that the tests open.
# Usage: make-media.sh DIR
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

tone() { # seconds rate
  echo "audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=$(( $1 * $2 / 1000 )) samplesperbuffer=1000
        ! audio/x-raw,rate=$2,channels=2"
}
enc() { # seconds file encoder...
  local secs=$1 file=$2; shift 2
  # shellcheck disable=SC2046
  gst-launch-1.0 -q $(tone "$secs" 44100) ! audioconvert ! "$@" ! filesink location="$file"
}

enc 3 tone.wav wavenc
enc 1 short.wav wavenc
enc 3 tone.mp3 lamemp3enc target=bitrate bitrate=320 cbr=true
enc 60 minute.mp3 lamemp3enc target=bitrate bitrate=320 cbr=true
enc 3 tone.flac flacenc
enc 3 tone.ogg vorbisenc ! oggmux
# Named in its tags, for the media controls.
enc 30 tagged.ogg taginject tags=title=Tone,artist=Sines,album=Tests ! vorbisenc ! oggmux
gst-launch-1.0 -q $(tone 3 48000) ! audioconvert ! opusenc ! oggmux ! filesink location=tone.opus
enc 3 tone.m4a avenc_aac ! aacparse ! mp4mux
# The sound output's other shapes: another rate, one channel, six (quieter:
# a stereo sink that sums them all would clip).
gst-launch-1.0 -q $(tone 3 48000) ! audioconvert ! wavenc ! filesink location=tone48k.wav
# 20 ms: shorter than what a stream gathers before it starts.
gst-launch-1.0 -q audiotestsrc wave=sine freq=440 volume=0.5 num-buffers=1 samplesperbuffer=882 \
  ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! wavenc ! filesink location=blip.wav
for shape in 'mono.wav 0.5 channels=1' 'six.wav 0.2 channels=6,channel-mask=(bitmask)0x3f'; do
  read -r file volume caps <<<"$shape"
  gst-launch-1.0 -q audiotestsrc wave=sine freq=440 volume="$volume" num-buffers=132 samplesperbuffer=1000 \
    ! "audio/x-raw,rate=44100,$caps" ! wavenc ! filesink location="$file"
done
# Two seconds of tone in each shape the sound output passes on as it is,
# named by what they decode to (a FLAC of 24 bits decodes to 24 in 32).
# 7.1 is FLAC: the WAV muxer leaves out the side channels' positions.
for shape in 'mono8k.wav 8000 0.5 channels=1' 's16-44k.wav 44100 0.5 channels=2' \
             's24-48k.wav 48000 0.5 channels=2,format=S24LE' 'f32-96k.wav 96000 0.5 channels=2,format=F32LE' \
             's24-51.flac 48000 0.2 channels=6,channel-mask=(bitmask)0x3f,format=S24_32LE' \
             's16-71.flac 48000 0.2 channels=8,channel-mask=(bitmask)0xc3f,format=S16LE'; do
  read -r file rate volume caps <<<"$shape"
  case $file in *.wav) mux=wavenc ;; *) mux=flacenc ;; esac
  gst-launch-1.0 -q audiotestsrc wave=sine freq=440 volume="$volume" num-buffers=200 samplesperbuffer=$((rate / 100)) \
    ! "audio/x-raw,rate=$rate,$caps" ! $mux ! filesink location="$file"
done
# Ten seconds whose pitch steps each second, 300 Hz + 100 Hz a second: where
# a jump lands is heard.
python3 - <<'PY'
import math, struct, wave

with wave.open("steps.wav", "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    phase, frames = 0.0, bytearray()
    for n in range(10 * 44100):
        phase += 2 * math.pi * (300 + 100 * (n // 44100)) / 44100
        v = int(16000 * math.sin(phase))
        frames += struct.pack("<hh", v, v)
    w.writeframes(bytes(frames))
PY
# Half a second of middle C on the piano, as a type-0 standard MIDI file.
printf 'MThd\0\0\0\6\0\0\0\1\1\xe0MTrk\0\0\0\x14\0\xff\x51\3\x07\xa1\x20\0\x90\x3c\x64\x83\x60\x80\x3c\0\0\xff\x2f\0' > tone.mid

# Valid files under names that must be taken literally.
mkdir -p names
long=$(printf 'a%.0s' $(seq 246))
for n in 'тон.wav' 'a b.wav' 'hash#1.wav' 'pct%20x.wav' 'q?x.wav' "quo'te.wav" 'dq"x.wav' \
         '-lead.wav' 'x.wav ! filesink location=pwned' 'file:x.wav' 'http:x.mp3' '音楽.wav' \
         $'new\nline.wav' "$long.wav"; do
  cp tone.wav "names/$n"
done

# Bad inputs.
mkdir -p bad/folder.wav
: > bad/zero.wav
head -c 20000 /dev/urandom > bad/random.mp3
head -c 20000 /dev/urandom > bad/random.wav
echo "not a sound file" > bad/text.mp3
gst-launch-1.0 -q videotestsrc num-buffers=1 ! pngenc ! filesink location=bad/image.mp3
gst-launch-1.0 -q videotestsrc num-buffers=30 ! vp8enc ! webmmux ! filesink location=bad/silent.webm
head -c 3000 tone.mp3 > bad/truncated.mp3
head -c 2000 tone.flac > bad/truncated.flac
head -c 3000 tone.ogg > bad/truncated.ogg
# A WAV whose header claims far more data than the file holds.
cp short.wav bad/huge-header.wav
printf '\xf0\xff\xff\x7f' | dd of=bad/huge-header.wav bs=1 seek=40 conv=notrunc status=none
mkfifo bad/fifo.wav
ln -s nowhere.wav bad/dangling.wav
ln -s loop-b.wav bad/loop-a.wav
ln -s loop-a.wav bad/loop-b.wav
# Shaped like a URI, but a file name all the same.
mkdir -p bad/file:/etc
echo "root:x:0:0" > bad/file:/etc/passwd

# Files that crash or hang a decoder of GStreamer 1.22, made from the good
# ones above; each is named as something else, since the parser is chosen
# from the content.
mkdir -p hostile
python3 - <<'PY'
import struct

midi = bytearray(open("tone.mid", "rb").read())
spin = bytearray(midi)
spin[30] = 0xF4  # a status byte the MIDI parser does not handle, where note-on stands
open("hostile/midi-status.m4a", "wb").write(spin)
overread = bytearray(midi)
overread[18:22] = b"\xff\xff\xff\xff"  # the track's length
open("hostile/midi-track-length.m4a", "wb").write(overread)

# The Vorbis identification header's sample rate, in the first Ogg page,
# with the page's checksum made right again so the demuxer takes it.
ogg = bytearray(open("tone.ogg", "rb").read())
segments = ogg[26]
packet = 27 + segments
page_size = packet + sum(ogg[27:27 + segments])
ogg[packet + 12:packet + 16] = struct.pack("<I", 0xFFFFFFFF)
ogg[22:26] = b"\0\0\0\0"
crc = 0
for byte in ogg[:page_size]:
    crc ^= byte << 24
    for _ in range(8):
        crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
ogg[22:26] = struct.pack("<I", crc)
open("hostile/vorbis-rate.mp3", "wb").write(ogg)
PY
