#!/usr/bin/env python3
"""Melodin beside its best peer and the floor, in milliseconds, from a run's logs.

    python3 bench/chart.py OUT.png [--label melodin] [--not-peer L] NAME=RUN_DIR [NAME=RUN_DIR ...]

RUN_DIR holds the harness's logs of one run (bench/perf.sh's OUTDIR, or any
folder of open2sound-*.log/.out and startup.log/.out); NAME is what the chart
calls it (the sound server). Each bar is a median over the run's rounds:
open to sound per format, and start-up to the window. The best peer is the
fastest program that is neither Melodin nor a floor; the floor is paplay for an
open and an empty Qt window for start-up.
"""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile

FORMATS = [("wav", "WAV"), ("mp3", "MP3"), ("flac", "FLAC"), ("ogg", "Vorbis"), ("opus", "Opus")]
NOT_PEERS = {"before", "paplay", "floor", "floor-gst"}
SUMMARY = re.compile(r"\bsummary metric=(\S+) label=(\S+) .*?\bmedian=([0-9.]+)")


def medians(run_dir, stem, metric):
    """label -> median of `metric` from the run's log named `stem`."""
    found = {}
    for path in sorted(run_dir.glob(stem + ".*")):
        if path.suffix not in (".log", ".out"):
            continue
        for line in path.read_text(errors="replace").splitlines():
            m = SUMMARY.search(line)
            if m and m.group(1) == metric:
                found[m.group(2)] = float(m.group(3))
    return found


def row(values, label, floor, others):
    ours = values.get(label)
    peers = [v for k, v in values.items() if k != label and k not in NOT_PEERS | others]
    return ours, min(peers) if peers else None, values.get(floor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("runs", nargs="+", metavar="NAME=RUN_DIR")
    parser.add_argument("--label", default="melodin", help="Melodin's label in the logs")
    parser.add_argument("--not-peer", action="append", default=[], metavar="LABEL",
                        help="a label that is no peer (another build of Melodin), repeatable")
    args = parser.parse_args()

    rows = []
    for run in args.runs:
        name, _, folder = run.partition("=")
        run_dir = pathlib.Path(folder)
        for stem, title in FORMATS:
            rows.append((f"{name}: open {title}", row(medians(run_dir, "open2sound-" + stem, "open2sound"),
                                                       args.label, "paplay", set(args.not_peer))))
        rows.append((f"{name}: start-up", row(medians(run_dir, "startup", "startup"), args.label, "floor",
                                                     set(args.not_peer))))
    rows = [(t, r) for t, r in rows if r[0] is not None]
    if not rows:
        sys.exit(f"no medians of '{args.label}' in the logs")

    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for title, values in rows:
            cells = ["-" if v is None else f"{v:.1f}" for v in values]
            data.write(f'"{title}" ' + " ".join(cells) + "\n")
    script = f"""
set terminal pngcairo size 1400,640 font "Liberation Sans,10"
set output "{args.out}"
set title "Melodin, the best peer and the floor: median milliseconds, lower is better"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [0:*]
set ylabel "ms"
set xtics rotate by -30 left nomirror
set ytics nomirror
set grid ytics
set bmargin 9
set key top left
plot "{data.name}" using 2:xtic(1) title "Melodin" lc rgb "#2f7fc1", \\
     "" using 3 title "best peer" lc rgb "#e8a33d", \\
     "" using 4 title "floor" lc rgb "#9a9a9a"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    pathlib.Path(data.name).unlink()
    print(args.out)


if __name__ == "__main__":
    main()
