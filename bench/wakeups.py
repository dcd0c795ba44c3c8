"""Counts the wake-ups (voluntary context switches) and CPU of all threads of a
process group over a window; see wakeups.sh. Each thread's share goes to
LOG.threads, the busiest first."""
import os
import sys
import time

pid, start, length, log, label = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]


def snapshot(group):
    """((pid, tid) -> (voluntary switches, CPU ns, name)) of every thread in the group but ours."""
    threads = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.getpgid(int(entry)) != group:
                continue
            for tid in os.listdir(f"/proc/{entry}/task"):
                with open(f"/proc/{entry}/task/{tid}/comm") as f:
                    name = f.read().rstrip("\n")
                # Time on the CPU in nanoseconds: /proc's user and system
                # times count whole clock ticks, and a player that sleeps
                # most of the time runs for a handful of them a second.
                with open(f"/proc/{entry}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{entry}/task/{tid}/status") as f:
                    switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
                threads[(entry, tid)] = (switches, ns, name)
        except (OSError, StopIteration):
            pass  # a thread or process that ended meanwhile
    return threads


group = os.getpgid(pid)
time.sleep(start)
before, t0 = snapshot(group), time.monotonic()
time.sleep(length)
after, t1 = snapshot(group), time.monotonic()
seconds = t1 - t0
shares = sorted(((s - before.get(k, (0, 0, ""))[0], c - before.get(k, (0, 0, ""))[1], name)
                 for k, (s, c, name) in after.items()), key=lambda t: (-t[1], -t[0]))
switches = sum(s for s, _, _ in shares)
cpu = sum(c for _, c, _ in shares)
with open(log, "a") as f:
    f.write(f"wakeups {label} {switches / seconds:.1f} {cpu / 1e6 / seconds:.2f}\n")
with open(log + ".threads", "a") as f:
    for s, c, name in shares:
        f.write(f"{label} {name!r} {s / seconds:.1f}/s {c / 1e6 / seconds:.2f} ms/s\n")
