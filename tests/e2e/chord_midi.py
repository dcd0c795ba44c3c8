#!/usr/bin/env python3
"""Writes a type-0 standard MIDI file in which VOICES notes, spread over the
fifteen melodic channels, all sound from the first tick for SECONDS: an
organ holds a note at full level for as long as it is down, so the piece has
no silence of its own.

Usage: chord_midi.py FILE VOICES SECONDS
"""
import struct
import sys

DIVISION = 480  # ticks a quarter note; at 120 bpm, 960 ticks a second
CHURCH_ORGAN = 19
DRUMS = 9


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def main():
    path, voices, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    channels = [c for c in range(16) if c != DRUMS]
    # One note a semitone from E1 up, so no two voices cancel out.
    notes = [(28 + i % 100, channels[i % len(channels)]) for i in range(voices)]
    track = bytearray(b"\x00\xff\x51\x03" + (500000).to_bytes(3, "big"))
    for c in channels:
        track += bytes([0, 0xC0 | c, CHURCH_ORGAN, 0, 0xB0 | c, 7, 100])
    for note, c in notes:
        track += bytes([0, 0x90 | c, note, 80])
    for i, (note, c) in enumerate(notes):
        track += vlq(round(seconds * 2 * DIVISION) if i == 0 else 0) + bytes([0x80 | c, note, 0])
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, DIVISION))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


if __name__ == "__main__":
    main()
