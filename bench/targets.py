#!/usr/bin/env python3
"""The performance targets, read from one run of bench/perf.sh.

    python3 bench/targets.py RESULTS_DIR

Prints a markdown table (metric, measured, target, verdict) and writes
RESULTS_DIR/ratios.dat for bench/ratios.gp: each row's measured value divided
by its limit, so that 1 is the limit for every row.
"""
import json
import os
import re
import sys

PEERS = ("audacious-gtk", "audacious-qt", "qmmp", "mpv", "vlc")


def summaries(path):
    """{(metric, label): {field: value}} of the summary lines of a log."""
    out = {}
    if not os.path.exists(path):
        return out
    with open(path) as fh:
        for line in fh:
            if not line.startswith("summary "):
                continue
            kv = dict(x.split("=", 1) for x in line.split()[1:] if "=" in x)
            out[(kv["metric"], kv["label"])] = kv
    return out


def median(table, metric, label):
    row = table.get((metric, label))
    return float(row["median"]) if row else None


def spread(table, metric, label):
    row = table.get((metric, label))
    return f'{row["median"]} ({row["min"]}-{row["max"]})' if row else "-"


def main(d):
    rows = []  # (metric, measured text, target text, value / limit)

    def add(metric, measured, target, ratio):
        rows.append((metric, measured, target, ratio))

    st = summaries(os.path.join(d, "startup.log"))
    mel, floor = median(st, "startup", "melodin"), median(st, "startup", "floor")
    if mel and floor:
        paired = float(st[("startup", "melodin")].get("pratio_floor", mel / floor))
        add("start-up vs Qt floor, paired by round",
            f"{spread(st, 'startup', 'melodin')} ms vs {spread(st, 'startup', 'floor')} ms: "
            f"x{mel / floor:.2f} (paired x{paired:.3f})", "x1.05", paired / 1.05)
        peers = {p: median(st, "startup", p) for p in PEERS if median(st, "startup", p)}
        if peers:
            best = min(peers, key=peers.get)
            add("start-up vs fastest peer",
                f"x{mel / peers[best]:.2f} of {best} ({peers[best]:.0f} ms)", "x0.75",
                (mel / peers[best]) / 0.75)

    o2s = {f: summaries(os.path.join(d, f"open2sound-{f}.log")) for f in ("wav", "mp3", "flac", "ogg", "midi")}
    for f in ("wav", "flac", "ogg", "mp3"):
        m, peer = median(o2s[f], "open2sound", "melodin"), median(o2s[f], "open2sound", "audacious-qt")
        if m and peer:
            paired = float(o2s[f][("open2sound", "melodin")].get("pratio_audacious-qt", m / peer))
            add(f"open to sound, {f.upper()}, vs audacious (Qt)",
                f"{spread(o2s[f], 'open2sound', 'melodin')} ms vs {spread(o2s[f], 'open2sound', 'audacious-qt')} ms: "
                f"x{m / peer:.2f} (paired x{paired:.2f})", "x0.9", (m / peer) / 0.9)

    bench = {}
    path = os.path.join(d, "bench.json")
    if os.path.exists(path):
        with open(path) as fh:
            for b in json.load(fh)["benchmarks"]:
                if b.get("aggregate_name") == "median":
                    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
                    bench[b["run_name"]] = b["real_time"] * scale * 1e3  # ms
    midi_o2s = median(o2s["midi"], "open2sound", "melodin")
    if "OpenAndLength/midi" in bench:
        extra = f"; open to sound {spread(o2s['midi'], 'open2sound', 'melodin')} ms" if midi_o2s else ""
        add("open of a MIDI file", f"{bench['OpenAndLength/midi']:.1f} ms{extra}", "100 ms",
            max(bench["OpenAndLength/midi"], midi_o2s or 0) / 100)

    pc = summaries(os.path.join(d, "playcost-wav.log"))
    m, floor_cpu = median(pc, "cpu_window", "melodin"), median(pc, "cpu_window", "paplay")
    if m and floor_cpu:
        add("CPU playing WAV vs paplay (the floor)",
            f"{spread(pc, 'cpu_window', 'melodin')} s vs {spread(pc, 'cpu_window', 'paplay')} s: x{m / floor_cpu:.2f}",
            "x2", (m / floor_cpu) / 2)
    # A compressed file's floor: handing its samples to the server (paplay's
    # WAV) plus decoding it alone, for the same length of sound.
    window = 60.0
    about = os.path.join(d, "about.log")
    if os.path.exists(about):
        with open(about) as fh:
            found = re.search(r"playback window: (\d+) s", fh.read())
            window = float(found.group(1)) if found else window
    dc = summaries(os.path.join(d, "decodecost.log"))
    for f, name, media in (("mp3", "MP3", "music70-320.mp3"), ("flac", "FLAC", "music70.flac"),
                           ("ogg", "Ogg Vorbis", "music70.ogg")):
        pc = summaries(os.path.join(d, f"playcost-{f}.log"))
        m, decode = median(pc, "cpu_window", "melodin"), median(dc, "decode_cpu_per_min", media)
        if m and floor_cpu and decode is not None:
            floor = floor_cpu + decode * window / 60
            add(f"CPU playing {name} vs paplay + decoding alone",
                f"{spread(pc, 'cpu_window', 'melodin')} s vs {floor_cpu:.2f} + {decode * window / 60:.2f} s: "
                f"x{m / floor:.2f}", "x2", (m / floor) / 2)
    idle = summaries(os.path.join(d, "playcost-idle.log"))
    m, fg = median(idle, "pss_end", "melodin"), median(idle, "pss_end", "floor-gst")
    if m and fg:
        add("idle PSS (window and engine) vs Qt with GStreamer",
            f"{spread(idle, 'pss_end', 'melodin')} MB vs {spread(idle, 'pss_end', 'floor-gst')} MB: "
            f"x{m / fg:.2f}", "x1.1", (m / fg) / 1.1)

    for name, short, long_ in (("open of a 10-hour FLAC vs a 3-second one", "ScaleOpenAndLength/flac-3s",
                                "ScaleOpenAndLength/flac-10h"),
                               ("tick at maximum 36,000,000 vs 3,000", "ScaleTick/max-3000",
                                "ScaleTick/max-36000000")):
        if short in bench and long_ in bench:
            r = bench[long_] / bench[short]
            unit = "ms" if "Open" in short else "us"
            k = 1 if unit == "ms" else 1e3
            add(name, f"{bench[long_] * k:.3g} vs {bench[short] * k:.3g} {unit}: x{r:.2f}", "x1.2", r / 1.2)

    wakes = {}
    path = os.path.join(d, "wakeups.log")
    if os.path.exists(path):
        with open(path) as fh:
            for line in fh:
                _, label, per_s, cpu = line.split()
                wakes.setdefault(label, []).append((float(per_s), float(cpu)))
    if wakes:
        def mid(values):
            return sorted(values)[len(values) // 2]
        add("wake-ups per second playing WAV (all threads; report)",
            ", ".join(f"{label} {mid([w for w, _ in v]):.0f}/s ({mid([c for _, c in v]):.1f} ms CPU/s)"
                      for label, v in sorted(wakes.items())), "-", 0)

    print("| metric | measured (median, min-max) | target | |")
    print("|---|---|---|---|")
    for metric, measured, target, ratio in rows:
        verdict = "" if target == "-" else "met" if ratio <= 1 else "missed"
        print(f"| {metric} | {measured} | {target} | {verdict} |")
    with open(os.path.join(d, "ratios.dat"), "w") as fh:
        for metric, _, target, ratio in rows:
            if target == "-":
                continue
            label = re.sub(r"\s+", " ", metric).replace('"', "'")
            fh.write(f'"{label}" {ratio:.3f}\n')


if __name__ == "__main__":
    main(sys.argv[1])
