"""The two halves of the playback-under-load test.

load_check.py track         prints "seconds value maximum" of the window's
                            track bar over AT-SPI, twice a second, until killed
load_check.py gaps REC TRACK LIMIT_MS NAME:START:END...
                            REC is the sink's recording (s16le, 44.1 kHz,
                            stereo), START and END byte offsets into it with
                            their wall-clock times in TRACK's clock. Finds the
                            longest run of silence between the first and the
                            last loud sample of each phase, and checks that
                            the track bar's readings kept pace with the clock.
"""
import array
import sys
import time

RATE = 44100
LOUD = 4000   # the tone peaks at half scale, 16384
QUIET = 300   # near zero: a 440 Hz tone passes this band within one sample


def track():
    sys.dont_write_bytecode = True  # no cache left in the source tree
    from a11y_check import find_app, nodes

    app = find_app("melodin")
    slider = next(n for n in nodes(app) if n.getRoleName() == "slider")
    value = slider.queryValue()
    while True:
        print(f"{time.time():.3f} {value.currentValue:.0f} {value.maximumValue:.0f}", flush=True)
        time.sleep(0.5)


def longest_silence(frames):
    """Longest run of near-zero frames between the first and the last loud
    one, in frames, and where it starts."""
    first = next((i for i, v in enumerate(frames) if v > LOUD), None)
    if first is None:
        return None, None
    last = len(frames) - 1 - next(i for i, v in enumerate(reversed(frames)) if v > LOUD)
    best, best_at, run = 0, first, 0
    for i in range(first, last + 1):
        if frames[i] < QUIET:
            run += 1
            if run > best:
                best, best_at = run, i - run + 1
        else:
            run = 0
    return best, best_at


def gaps(rec, track_file, limit_ms, phases):
    samples = array.array("h")
    with open(rec, "rb") as f:
        samples.frombytes(f.read())
    failed = False
    for phase in phases:
        name, start, end = phase.split(":")
        a, b = int(start.split("@")[0]) // 2, int(end.split("@")[0]) // 2
        frames = [max(abs(samples[i]), abs(samples[i + 1])) for i in range(a - a % 2, b - b % 2, 2)]
        run, at = longest_silence(frames)
        if run is None:
            print(f"{name}: no tone at the sink")
            failed = True
            continue
        ms = run * 1000 / RATE
        print(f"{name}: {len(frames) / RATE:.1f} s recorded, longest silence {ms:.1f} ms"
              + (f", {at / RATE:.2f} s into the phase" if ms >= 1 else ""))
        failed |= ms > limit_ms

    # The track bar follows when the clock minus its position stays put: the
    # position is read every half second and moves with the 500 ms tick.
    t0 = float(phases[0].split(":")[1].split("@")[1]) + 1
    t1 = float(phases[-1].split(":")[2].split("@")[1])
    readings = []
    with open(track_file) as f:
        for line in f:
            t, v, m = map(float, line.split())
            if t0 <= t <= t1 and 0 < v < m:
                readings.append(t * 1000 - v)
    if len(readings) < (t1 - t0):
        print(f"track bar: only {len(readings)} readings while it played")
        failed = True
    else:
        spread = max(readings) - min(readings)
        print(f"track bar: {len(readings)} readings, its lag varied by {spread:.0f} ms")
        failed |= spread > 1500
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1] == "track":
        track()
    else:
        sys.exit(gaps(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5:]))
