#!/usr/bin/env python3
"""The media engine's resident memory over repeated opens of the same files,
spoken to directly through its socket: open, play 50 ms, length, close for
every file, then the engine's RSS after each pass. Memory that climbs pass
after pass is held for good.

    python3 bench/engine_rss.py build/libexec/melodin/melodin-engine build/tests/media [FILTER] [PASSES]
        [--settle SECONDS] [--every N]

FILTER keeps the paths that contain it (tone.mid, /bad/, ...). The engine
gives freed memory back one to two seconds after its last close: --settle 3
waits for that before each reading, so that what is read is what the engine
holds, not what its allocator keeps for the next open. --every reads after
every Nth pass only. The last line is the growth from the first reading to
the last. 200 MIDI opens:

    python3 bench/engine_rss.py build/libexec/melodin/melodin-engine build/tests/media tone.mid 200 \
        --settle 3 --every 20"""
import argparse
import glob
import os
import socket
import struct
import subprocess
import sys
import time

OPEN, CLOSE, PLAY, LENGTH, REPLY, HELLO = 16, 17, 18, 23, 32, 1

parser = argparse.ArgumentParser()
parser.add_argument("engine")
parser.add_argument("media")
parser.add_argument("only", nargs="?", default="")
parser.add_argument("passes", nargs="?", type=int, default=4)
parser.add_argument("--settle", type=float, default=0.0)
parser.add_argument("--every", type=int, default=1)
args = parser.parse_args()

ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
if ours.fileno() == 3:  # the engine's end must become descriptor 3
    moved = ours.dup()
    ours.close()
    ours = moved
os.dup2(theirs.fileno(), 3, inheritable=True)
proc = subprocess.Popen([args.engine, "--fake-sink"], pass_fds=[3])
theirs.close()
os.close(3)

serial = 0


def wait_for(kinds):
    while True:
        packet = ours.recv(65536)
        if not packet:
            sys.exit("the engine went away")
        if struct.unpack("<III", packet[:12])[0] in kinds:
            return


def request(kind, body=b"", fds=()):
    global serial
    serial += 1
    socket.send_fds(ours, [struct.pack("<III", kind, serial, len(body)) + body], list(fds))
    wait_for({REPLY})


def resident_kb():
    """RSS, and its anonymous part (the heap; no code or files paged in)."""
    with open(f"/proc/{proc.pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]), int(fields["RssAnon"].split()[0])


wait_for({HELLO})
files = sorted(f for f in glob.glob(os.path.join(args.media, "**", "*"), recursive=True)
               if os.path.isfile(f) and "hostile" not in f and args.only in f)
readings = []
for n in range(args.passes):
    for path in files:
        name = os.fsencode(path)
        # The engine opens nothing itself: the file comes as a descriptor.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            request(OPEN, struct.pack("<I", len(name)) + name, [fd])
        finally:
            os.close(fd)
        request(PLAY)
        time.sleep(0.05)
        request(LENGTH)
        request(CLOSE)
    if (n + 1) % args.every and n + 1 != args.passes:
        continue
    time.sleep(args.settle)
    rss, anon = resident_kb()
    readings.append((n, rss, anon))
    print(f"pass {n}: engine RSS {rss / 1024:.1f} MB (anonymous {anon / 1024:.1f}) over {len(files)} files",
          flush=True)
ours.close()
proc.wait(timeout=10)
if len(readings) > 1:
    (n0, rss0, anon0), (n1, rss1, anon1) = readings[0], readings[-1]
    print(f"growth after pass {n0} to after pass {n1}: RSS {(rss1 - rss0) / 1024:+.2f} MB, "
          f"anonymous {(anon1 - anon0) / 1024:+.2f} MB ({(anon1 - anon0) / (n1 - n0):+.1f} kB a pass)")
