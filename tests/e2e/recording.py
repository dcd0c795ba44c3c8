#!/usr/bin/env python3
"""Measures the sink's recording (raw s16le, 44.1 kHz stereo) between two
byte offsets; times are in ms from the first offset.

  span FILE A B     the first and the last loud ms, and the span between them
  silences FILE A B every silent run between the first and the last loud ms,
                    as "start length", then "longest N"
  pitches FILE A B  runs of steady pitch, as "start end hz"

A ms is silent when no sample in it, on either side, reaches THRESHOLD: the
quietest file played here stays far above it, and a gap of the program's
is exact zeros.
"""
import sys
from array import array

RATE = 44100
FRAME = 4
THRESHOLD = 64  # of 32767, about -54 dBFS


def read(path, a, b):
    with open(path, "rb") as f:
        f.seek(a)
        data = f.read(b - a)
    samples = array("h")
    samples.frombytes(data[: len(data) // FRAME * FRAME])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def loud_ms(samples):
    """One bool a ms: whether any sample in it reaches the threshold."""
    frames = len(samples) // 2
    loud = []
    i = 0
    while True:
        lo = round(i * RATE / 1000)
        hi = round((i + 1) * RATE / 1000)
        if hi > frames:
            break
        w = samples[2 * lo : 2 * hi]
        loud.append(max(w) >= THRESHOLD or min(w) <= -THRESHOLD)
        i += 1
    return loud


def span(samples):
    loud = loud_ms(samples)
    if True not in loud:
        return None
    first = loud.index(True)
    last = len(loud) - 1 - loud[::-1].index(True)
    return first, last + 1, loud


def silences(samples):
    found = span(samples)
    if not found:
        return []
    first, end, loud = found
    runs, start = [], None
    for i in range(first, end):
        if not loud[i] and start is None:
            start = i
        elif loud[i] and start is not None:
            runs.append((start, i - start))
            start = None
    return runs


def pitch(window):
    """The frequency of a window of mono samples, from its rising zero
    crossings placed between samples; None when it has too few."""
    crossings = []
    for i in range(1, len(window)):
        x0, x1 = window[i - 1], window[i]
        if x0 < 0 <= x1:
            crossings.append(i - 1 + (-x0) / (x1 - x0))
    if len(crossings) < 3:
        return None
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])


def pitches(samples, step_ms=20):
    n = RATE * step_ms // 1000
    mono = [samples[i] + samples[i + 1] for i in range(0, len(samples) - 1, 2)]
    found = []
    for k in range(len(mono) // n):
        found.append(pitch(mono[k * n : (k + 1) * n]))
    # Windows whose pitch stays within 3% of the run's first make a run;
    # a run of three windows (60 ms) counts.
    runs, k = [], 0
    while k < len(found):
        hz = found[k]
        j = k + 1
        if hz:
            while j < len(found) and found[j] and abs(found[j] - hz) < 0.03 * hz:
                j += 1
            if j - k >= 3:
                avg = sum(found[k:j]) / (j - k)
                runs.append((k * step_ms, j * step_ms, round(avg)))
        k = j
    return runs


def main():
    what, path, a, b = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    samples = read(path, a, b)
    if what == "span":
        found = span(samples)
        if not found:
            print("none")
        else:
            print(found[0], found[1], found[1] - found[0])
    elif what == "silences":
        runs = silences(samples)
        for start, length in runs:
            print(start, length)
        print("longest", max((length for _, length in runs), default=0))
    elif what == "pitches":
        for run in pitches(samples):
            print(*run)
    else:
        sys.exit("span, silences or pitches")


if __name__ == "__main__":
    main()
