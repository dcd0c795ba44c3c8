#!/usr/bin/env python3
"""Phases of a first open from the moments MELODIN_TRACE=1 writes.

Usage: trace_phases.py TRACE_LOG OPEN2SOUND_LOG
       trace_phases.py --start PREFIX...   (PREFIX.trace and PREFIX.o2s each)

TRACE_LOG holds one open per program run (lines "melodin-trace <µs> <side>
<what>"); OPEN2SOUND_LOG the harness's lines for the same runs, warm-up first,
whose value is the time from the Return to the first loud sample at the sink.
The harness's clock starts just before it runs `xdotool key Return`, the
window's when the key arrives: the last phase holds both the key's way to
the window and the server's mix.
Prints a markdown table: median, min and max of each phase in ms. With
--start, one row for each prefix: the time from the Return to the request
that starts the stream, and from there to the sound, which is the server's.
"""
import re
import statistics
import sys

# Each phase ends at a moment; the last ends at the sound. A phase runs from
# the latest earlier moment the build writes: builds differ in what they
# write, and the sound's way moved from the engine to the window.
PHASES = [
    ("Return pressed", None),
    ("file chosen", "the dialog hands over the file (window)"),
    ("open sent", "the handler, to the open request (window)"),
    ("open received", "the open request reaches the engine"),
    ("format at the sink", "file found, demuxer and decoder made, first data decoded (engine)"),
    ("epoch entered", "the window takes the format from the ring (window)"),
    ("first buffer at the sink", "the sink takes the format, the first piece is gathered (engine)"),
    ("prerolled", "preroll completes (engine)"),
    ("open answered", "the answer reaches the window"),
    ("play sent", "the handler, to the play request (window)"),
    ("play received", "the play request reaches the engine"),
    ("sink plays", "the pipeline tells the sink to play (engine)"),
    ("playing", "the pipeline starts playing (engine)"),
    ("first write", "the first piece is written into the stream"),
    ("uncork sent", "enough is queued, the stream is told to start"),
    ("uncork answered", "the server says the stream started"),
]


def runs(path):
    blocks, current, started, ready = [], None, None, None
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"melodin-trace (\d+) (\w+) (.+)$", line.strip())
        if not m:
            continue
        t, what = int(m.group(1)) / 1000.0, m.group(3)
        # The key press reaches the dialog and then its parents: one open.
        if what == "engine started":
            started, ready = t, None
        if what == "engine ready" and ready is None:
            ready = t
        if what == "Return pressed" and (current is None or "file chosen" in current):
            current = {"engine started": started, "engine ready": ready}
            blocks.append(current)
        if current is not None and what not in current:
            current[what] = t
    return blocks


def onsets(path):
    values = []
    for line in open(path, encoding="utf-8"):
        if line.startswith(("warmup ", "run ")) and "metric=open2sound" in line:
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            ok = fields.get("status", "ok") == "ok"
            values.append((line.startswith("run "), float(fields["value"]) if ok else None))
    return values


SOUND = "first sound at the sink: the key's way to the window (the harness's), and the server's mix"


def spread(xs):
    low, _, high = statistics.quantiles(xs, n=4) if len(xs) > 1 else (xs[0], 0, xs[0])
    return f"{statistics.median(xs):.1f} ({low:.1f}-{high:.1f})"


def starts(prefixes):
    print("| build | n | Return to the stream's start, ms | start to sound, ms | total, ms |")
    print("|---|---|---|---|---|")
    for prefix in prefixes:
        blocks, values = runs(prefix + ".trace"), onsets(prefix + ".o2s")
        if len(blocks) != len(values):
            sys.exit(f"{prefix}: {len(blocks)} traced opens, {len(values)} measured: the logs do not match")
        rows = [(b["uncork sent"] - b["Return pressed"], onset) for b, (measured, onset) in zip(blocks, values)
                if measured and onset is not None and "Return pressed" in b and "uncork sent" in b]
        if rows:
            pre = [p for p, _ in rows]
            print(f"| {prefix.rsplit('/', 1)[-1]} | {len(rows)} | {spread(pre)} | "
                  f"{spread([o - p for p, o in rows])} | {spread([o for _, o in rows])} |")
    print("\nMedians, (quartiles).")


def main():
    if sys.argv[1] == "--start":
        starts(sys.argv[2:])
        return
    blocks, values = runs(sys.argv[1]), onsets(sys.argv[2])
    if len(blocks) != len(values):
        sys.exit(f"{len(blocks)} traced opens, {len(values)} measured: the logs do not match")
    rows = {label: [] for _, label in PHASES[1:]}
    rows[SOUND] = []
    rows["total, Return to sound"] = []
    for block, (measured, onset) in zip(blocks, values):
        if not measured or onset is None or "Return pressed" not in block or "uncork sent" not in block:
            continue
        start = previous = block["Return pressed"]
        for name, label in PHASES[1:]:
            if name in block:
                rows[label].append(block[name] - previous)
                previous = block[name]
        rows[SOUND].append(onset - (previous - start))
        rows["total, Return to sound"].append(onset)
    # How long before the Return the engine was ready (negative: after it).
    lead = [b["Return pressed"] - b["engine ready"] for b, (measured, _) in zip(blocks, values)
            if measured and b.get("engine ready") and "Return pressed" in b]
    warm = [b["engine ready"] - b["engine started"] for b, (measured, _) in zip(blocks, values)
            if measured and b.get("engine ready") and b.get("engine started")]
    n = len(rows["total, Return to sound"])
    print(f"| phase (n={n}) | median ms | min | max |")
    print("|---|---|---|---|")
    for label, xs in rows.items():
        if xs:
            print(f"| {label} | {statistics.median(xs):.1f} | {min(xs):.1f} | {max(xs):.1f} |")
    if warm:
        print(f"\nThe engine took {statistics.median(warm):.0f} ms from its start to ready ({min(warm):.0f}-{max(warm):.0f}),"
              f" ready {statistics.median(lead):.0f} ms before the Return ({min(lead):.0f}-{max(lead):.0f}).")


if __name__ == "__main__":
    main()
