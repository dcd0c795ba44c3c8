#!/usr/bin/env python3
"""The media engine's resident memory over repeated opens of the same files,
spoken to directly through its socket: open, play 50 ms, length, close for
every file, then the engine's RSS after each pass. Memory that climbs pass
after pass is held for good.

    python3 bench/engine_rss.py build/libexec/melodin/melodin-engine build/tests/media [FILTER] [PASSES]

FILTER keeps the paths that contain it (tone.mid, /bad/, ...)."""
import glob
import os
import socket
import struct
import subprocess
import sys
import time

OPEN, CLOSE, PLAY, LENGTH, REPLY, HELLO = 16, 17, 18, 23, 32, 1

engine, media = sys.argv[1], sys.argv[2]
only = sys.argv[3] if len(sys.argv) > 3 else ""
passes = int(sys.argv[4]) if len(sys.argv) > 4 else 4

ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
if ours.fileno() == 3:  # the engine's end must become descriptor 3
    moved = ours.dup()
    ours.close()
    ours = moved
os.dup2(theirs.fileno(), 3, inheritable=True)
proc = subprocess.Popen([engine, "--fake-sink"], pass_fds=[3])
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


def request(kind, body=b""):
    global serial
    serial += 1
    ours.send(struct.pack("<III", kind, serial, len(body)) + body)
    wait_for({REPLY})


def rss_mb():
    with open(f"/proc/{proc.pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


wait_for({HELLO})
files = sorted(f for f in glob.glob(os.path.join(media, "**", "*"), recursive=True)
               if os.path.isfile(f) and "hostile" not in f and only in f)
for n in range(passes):
    for path in files:
        name = os.fsencode(path)
        request(OPEN, struct.pack("<I", len(name)) + name)
        request(PLAY)
        time.sleep(0.05)
        request(LENGTH)
        request(CLOSE)
    print(f"pass {n}: engine RSS {rss_mb():.1f} MB over {len(files)} files", flush=True)
ours.close()
proc.wait(timeout=10)
