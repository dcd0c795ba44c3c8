"""Drives the real program with random but reproducible input on the desktop
that desktop-env.sh set up, and watches it: a crash, a non-zero exit, a window
that leaves the window manager's ping unanswered for 2 s, or resident memory
that keeps growing is a fault. Boxes are answered as they come; Exit's Yes is
rare, and a program that ends with 0 is started again.

Usage: monkey.py MELODIN MEDIA_DIR SECONDS SEED LOG
"""
import collections
import os
import random
import select
import signal
import shutil
import subprocess
import sys
import threading
import time

from Xlib import X, Xatom, display, error, protocol

binary, media, seconds, seed, log_path = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(seed)
sys.stdout.reconfigure(line_buffering=True)

MAIN_TITLES = {"Мелодин 0.1": "ru", "Melodin 0.1": "en"}
BOX_KINDS = {"Мелодин": "error", "Выход": "exit", "Exit": "exit",
             "Информация о программе Мелодин 0.1": "about", "Information about program 'Melodin 0.1'": "about"}
DIALOG_TITLE = "Open"
PING_LIMIT = 2.0
# Menu titles' centres on the menu bar, in the default font (Liberation Sans).
MENU_X = {"ru": [23, 82, 137, 184], "en": [17, 59, 102, 140]}
# Each command as (menu, keys from a popup opened with the mouse), then Return.
MENU_ITEMS = [("open", 0, ["Down"]), ("exit", 0, ["Down", "Down"]),
              ("play", 1, ["Down"]), ("stop", 1, ["Down", "Down"]),
              ("russian", 2, ["Down", "Right"]), ("english", 2, ["Down", "Right", "Down"]),
              ("about", 3, ["Down"])]
# The transport bar sits under the menu bar, the controls below it as laid out
# in the window definition; `top` is the menu bar's height.
BUTTON_W, BAR_H, CHECK_Y, TRACK_Y = 28, 30, 40, 61
KEYS = ["Tab", "shift+Tab", "space", "Return", "Escape", "Left", "Right", "Up", "Down", "Home", "End",
        "Prior", "Next"]
ALT_KEYS = ["Cyrillic_ef", "Cyrillic_pe", "Cyrillic_o", "f", "p", "s", "c", "v", "h", "x", "q"]
EXIT_YES = 0.1


def typable(name):
    return all(32 <= ord(c) < 127 for c in name) and '"' not in name


def media_files():
    """Good files, odd names and every bad input that can be typed."""
    found = []
    for sub in ["", "names", "bad"]:
        folder = os.path.join(media, sub)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if typable(name) and (sub or not os.path.isdir(path)):
                found.append(path)
    found += [os.path.join(media, "bad", "file:", "etc", "passwd"), os.path.join(media, "missing.wav"), media]
    return found


FILES = media_files()
d = display.Display()
d.set_error_handler(lambda *a: None)
root = d.screen().root
atom = lambda name: d.intern_atom(name)
NET_CLIENT_LIST, NET_WM_PID, NET_WM_NAME, UTF8 = (atom("_NET_CLIENT_LIST"), atom("_NET_WM_PID"),
                                                 atom("_NET_WM_NAME"), atom("UTF8_STRING"))
NET_WM_WINDOW_TYPE = atom("_NET_WM_WINDOW_TYPE")
MENU_TYPES = {atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"), atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")}


def prop(win, name, kind):
    try:
        p = win.get_full_property(name, kind)
        return p.value if p else None
    except error.XError:
        return None


def title(win):
    value = prop(win, NET_WM_NAME, UTF8)
    if value is None:
        value = prop(win, Xatom.WM_NAME, X.AnyPropertyType) or b""
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def windows_of(pid):
    """Top-level windows of the process, in the window manager's order."""
    result = []
    for wid in prop(root, NET_CLIENT_LIST, Xatom.WINDOW) or []:
        win = d.create_resource_object("window", wid)
        pids = prop(win, NET_WM_PID, Xatom.CARDINAL)
        if pids is not None and len(pids) and pids[0] == pid:
            transient = prop(win, Xatom.WM_TRANSIENT_FOR, Xatom.WINDOW)
            result.append((wid, title(win), transient[0] if transient is not None and len(transient) else 0))
    return result


def open_popups():
    try:
        children = root.query_tree().children
    except error.XError:
        return []
    popups = []
    for win in children:
        try:
            attrs = win.get_attributes()
            if not attrs.override_redirect or attrs.map_state != X.IsViewable:
                continue
            if set(prop(win, NET_WM_WINDOW_TYPE, Xatom.ATOM) or []) & MENU_TYPES:
                g = win.get_geometry()
                popups.append((g.x, g.y, g.width, g.height))
        except error.XError:
            continue
    return popups


def xdo(*args):
    try:
        subprocess.run(["xdotool", *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=5)
    except subprocess.TimeoutExpired:
        pass  # waiting on a window that does not answer: the ping reports it


class Pinger(threading.Thread):
    """Sends _NET_WM_PING to the main window every quarter second on a
    connection of its own and notes any reply that is later than the limit."""

    def __init__(self):
        super().__init__(daemon=True)
        self.d = display.Display()
        self.d.set_error_handler(lambda *a: None)
        self.root = self.d.screen().root
        # Qt sends its answer to the root window with the structure-notify mask.
        self.root.change_attributes(event_mask=X.StructureNotifyMask)
        self.protocols, self.ping = self.d.intern_atom("WM_PROTOCOLS"), self.d.intern_atom("_NET_WM_PING")
        self.target, self.stall, self.recovered, self.slowest, self.serial = None, None, None, 0.0, 0
        self.lock = threading.Lock()

    def aim(self, wid):
        with self.lock:
            if wid != self.target:
                self.target, self.stall, self.recovered = wid, None, None

    def run(self):
        while True:
            with self.lock:
                wid = self.target
            if wid is None:
                time.sleep(0.1)
                continue
            self.serial += 1
            win = self.d.create_resource_object("window", wid)
            win.send_event(protocol.event.ClientMessage(
                window=win, client_type=self.protocols, data=(32, [self.ping, self.serial, wid, 0, 0])),
                event_mask=0)
            self.d.flush()
            sent = time.monotonic()
            answered = False
            while not answered and self.target == wid:
                waited = time.monotonic() - sent
                if waited > PING_LIMIT:
                    with self.lock:
                        if self.target == wid and self.stall is None:
                            self.stall = sent
                while self.d.pending_events():
                    e = self.d.next_event()
                    if (e.type == X.ClientMessage and e.client_type == self.protocols
                            and e.data[1][0] == self.ping and e.data[1][1] == self.serial):
                        answered = True
                if not answered:
                    select.select([self.d], [], [], 0.05)
            if answered:
                self.slowest = max(self.slowest, time.monotonic() - sent)
                with self.lock:
                    if self.stall == sent:
                        self.recovered = time.monotonic() - sent
            time.sleep(0.25)


def rss_of_group(pid):
    """Resident memory of the process, of everything in its process group and
    of its descendants (the player's engine runs as a child), in kB."""
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                procs[int(entry)] = (int(fields[1]), int(fields[2]))  # parent, process group
            except (OSError, IndexError, ValueError):
                continue
    ours = {p for p, (_, group) in procs.items() if group == pid} | {pid}
    grown = True
    while grown:
        more = {p for p, (parent, _) in procs.items() if parent in ours} - ours
        ours |= more
        grown = bool(more)
    total = 0
    page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
    for p in ours:
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * page_kb
        except (OSError, IndexError, ValueError):
            continue
    return total


def growing(samples):
    """Memory that keeps growing: past the warm-up, each quarter of the run
    peaks higher than the one before, the last clearly higher than the
    first, and no single step makes most of the rise. A one-off rise (a
    decoder, the MIDI sound font or the dialog loaded late) lifts one
    quarter only, however large it is."""
    t0 = samples[0][0]
    settled = [kb for t, kb in samples if t - t0 >= WARM_UP]
    if len(settled) < 40:
        return None
    n = len(settled) // 4
    peaks = [max(settled[i * n:(i + 1) * n]) for i in range(4)]
    steps = [b - a for a, b in zip(peaks, peaks[1:])]
    rise = peaks[3] - peaks[0]
    if (all(step >= STEP_KB for step in steps) and rise >= max(GROWTH_KB, peaks[0] * 0.05)
            and max(steps) <= 0.6 * rise):
        return f"resident memory keeps growing: peaks {' → '.join(f'{p / 1024:.1f}' for p in peaks)} MB"
    return None


WARM_UP, STEP_KB, GROWTH_KB = 30.0, 1024, 4 * 1024

steps = collections.deque(maxlen=40)
counts = collections.Counter()
faults = []
started = time.monotonic()
deadline = started + seconds
pinger = Pinger()
pinger.start()
log = open(log_path, "ab")


def note(what):
    counts["events"] += 1
    steps.append(f"{time.monotonic() - started:7.2f}s #{counts['events']} {what}")
    if os.environ.get("MONKEY_VERBOSE"):
        print(steps[-1], flush=True)


class Run:
    """One life of the program, from start to exit."""

    def __init__(self):
        self.proc = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.samples = []
        self.main = None
        self.dialogs = collections.Counter()
        self.killed = False
        self.seen = set()
        end = time.monotonic() + 20
        while time.monotonic() < end and self.main is None and self.proc.poll() is None:
            self.look()
            time.sleep(0.1)
        if self.main is None:
            fault(f"no window within 20 s (exit status {self.proc.poll()})")

    def look(self):
        """Finds the main window, the file dialog and the boxes."""
        self.main, self.lang, self.dialog, self.boxes, self.pending = None, None, None, [], []
        found = windows_of(self.proc.pid)
        for wid, name, transient in found:
            if name in MAIN_TITLES and not transient:
                self.main, self.lang = wid, MAIN_TITLES[name]
        for wid, name, transient in found:
            if wid == self.main:
                continue
            self.pending.append((wid, name))
            if name == DIALOG_TITLE and transient == self.main and self.main:
                self.dialog = wid
            else:
                self.boxes.append((wid, name))
                if wid not in self.seen:
                    self.seen.add(wid)
                    counts["boxes"] += 1
                    # A box of the file dialog carries the dialog's title.
                    counts["box " + BOX_KINDS.get(name, "of the dialog" if name == DIALOG_TITLE else "other")] += 1
        pinger.aim(self.main)
        return self.main

    def sample(self):
        self.samples.append((time.monotonic(), rss_of_group(self.proc.pid)))
        if os.environ.get("MONKEY_VERBOSE") and len(self.samples) % 10 == 1:
            print(f"  resident memory {self.samples[-1][1] / 1024:.1f} MB", flush=True)

    def alive(self):
        return self.proc.poll() is None


def fault(what):
    faults.append(what)
    print(f"FAULT: {what}")
    print("  the last steps (seed %d):" % seed)
    for s in steps:
        print("   ", s)
    sys.stdout.flush()


def backtrace(pid):
    """Where the UI thread is, when gdb is at hand."""
    if shutil.which("gdb"):
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply 1 bt 30"],
                             capture_output=True, text=True, timeout=60).stdout
        print("\n".join(l for l in out.splitlines() if l.startswith("#")), flush=True)


def frozen(run):
    """The window left a ping unanswered for the limit: where its UI thread
    is, and how long it stays frozen (up to 30 s, then it is killed)."""
    counts["hangs"] += 1
    fault(f"the window left a ping unanswered for {PING_LIMIT:.0f} s; its UI thread:")
    backtrace(run.proc.pid)
    end = time.monotonic() + 30
    while pinger.recovered is None and run.alive() and time.monotonic() < end:
        time.sleep(0.1)
    if pinger.recovered is not None:
        print(f"  it answered after {pinger.recovered:.1f} s (gdb paused it for part of that)", flush=True)
        pinger.aim(None)
    elif run.alive():
        print("  no answer within 30 s: killed", flush=True)
        kill(run)


def kill(run):
    run.killed = True
    try:
        os.killpg(run.proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    run.proc.wait()


def focus(wid):
    xdo("windowactivate", "--sync", wid)
    xdo("windowfocus", "--sync", wid)


def answer_box(run, wid, name):
    kind = BOX_KINDS.get(name, "other")
    focus(wid)
    if kind == "exit":
        yes = rng.random() < EXIT_YES
        key = rng.choice(["Return", "y", "alt+y"] if yes else ["Escape", "n", "alt+n"])
    else:
        key = rng.choice(["Return", "Escape", "space"])
    note(f"box '{name}': {key}")
    xdo("key", key)
    return kind == "exit" and key in ("Return", "y", "alt+y")


def choose_file(run):
    """Types a path from the list into the file dialog, or cancels it."""
    tries = run.dialogs[run.dialog]
    run.dialogs[run.dialog] += 1
    focus(run.dialog)
    if tries >= 2 or rng.random() < 0.25:
        note("dialog: Escape")
        counts["cancels"] += 1
        xdo("key", "Escape")
        return
    path = rng.choice(FILES)
    note(f"dialog: {path}")
    counts["files typed"] += 1
    xdo("key", "ctrl+a")
    xdo("type", "--delay", 5, path)
    # Return may first close the name completer's popup.
    for _ in range(3):
        time.sleep(0.3)
        xdo("key", "Return")
        time.sleep(0.3)
        run.look()
        if run.dialog is None or run.pending[-1][0] != run.dialog:
            return


def tend(run):
    """Answers what is open, the newest window first (it is the innermost
    loop, and a modal one takes the input of the others). Returns True when
    an Exit was confirmed."""
    exiting = False
    for _ in range(10):
        run.look()
        if not run.pending:
            return exiting
        wid, name = run.pending[-1]
        if wid == run.dialog:
            choose_file(run)
        else:
            exiting |= answer_box(run, wid, name)
        time.sleep(0.3)
        if not run.alive() or pinger.stall is not None:
            return exiting  # a frozen window takes no answers: the main loop reports it
    if run.look() and run.pending:
        fault(f"windows stay open after ten answers: {run.pending}")
    return exiting


def geometry(run):
    g = d.create_resource_object("window", run.main).get_geometry()
    return g.width, g.height


def act(run, keyboard_only):
    """One random action on the main window."""
    w, h = geometry(run)
    top = h - 106
    actions = [("keys", 12), ("alt", 6), ("ctrl+x", 2), ("ctrl+o", 8)]
    if not keyboard_only:
        actions += [("click", 10), ("button", 12), ("menu", 12), ("popup", 4), ("check", 4), ("drag", 6)]
    kind = rng.choices([a for a, _ in actions], [n for _, n in actions])[0]
    if kind in ("keys", "alt", "ctrl+x", "ctrl+o"):
        xdo("windowfocus", "--sync", run.main)
    if kind == "keys":
        keys = [rng.choice(KEYS) for _ in range(rng.randint(1, 4))]
        note("keys " + " ".join(keys))
        xdo("key", "--delay", 40, *keys)
    elif kind == "alt":
        key = "alt+" + rng.choice(ALT_KEYS)
        then = rng.choice(["", "Down", "Return", "Escape", "Right Return"])
        note(f"{key} {then}")
        xdo("key", "--delay", 60, key, *then.split())
    elif kind in ("ctrl+x", "ctrl+o"):
        note(kind)
        xdo("key", kind)
    elif kind == "click":
        x, y = rng.randrange(w), rng.randrange(h)
        button = rng.choice([1, 1, 1, 3])
        note(f"click {button} at {x},{y}")
        xdo("mousemove", "--window", run.main, x, y, "click", button)
    elif kind == "button":
        n = rng.randrange(9)
        note(f"transport button {n}")
        xdo("mousemove", "--window", run.main, BUTTON_W * n + BUTTON_W // 2, top + BAR_H // 2, "click", 1)
    elif kind == "check":
        note("check box")
        xdo("mousemove", "--window", run.main, 30, top + CHECK_Y, "click", 1)
    elif kind == "drag":
        x0, x1 = rng.randrange(4, w - 4), rng.randrange(4, w - 4)
        note(f"drag the track bar {x0} → {x1}")
        xdo("mousemove", "--window", run.main, x0, top + TRACK_Y, "mousedown", 1)
        for x in range(x0, x1, (x1 - x0) // 5 or 1):
            xdo("mousemove", "--window", run.main, x, top + TRACK_Y)
        xdo("mousemove", "--window", run.main, x1, top + TRACK_Y, "mouseup", 1)
    elif kind == "menu":
        name, menu, keys = rng.choice(MENU_ITEMS)
        note(f"menu {run.lang} {name}")
        xdo("mousemove", "--window", run.main, MENU_X[run.lang][menu], top // 2, "click", 1)
        time.sleep(0.25)
        xdo("key", "--delay", 80, *keys, "Return")
    elif kind == "popup":
        menu = rng.randrange(4)
        xdo("mousemove", "--window", run.main, MENU_X[run.lang][menu], top // 2, "click", 1)
        time.sleep(0.3)
        popups = open_popups()
        if popups:
            x, y, pw, ph = popups[-1]
            px, py = x + rng.randrange(pw), y + rng.randrange(ph)
            note(f"menu {run.lang} {menu}, click at {px - x},{py - y} in its popup")
            xdo("mousemove", px, py, "click", 1)
        else:
            note(f"menu {run.lang} {menu}: no popup")
    # Leave no menu open: it would take the keys meant for a box.
    for _ in range(3):
        time.sleep(0.15)
        if not open_popups():
            break
        xdo("key", "Escape")


def closed(run):
    """Whether the main window goes within 3 s."""
    end = time.monotonic() + 3
    while time.monotonic() < end:
        if run.look() is None:
            return True
        time.sleep(0.1)
    return False


def finish(run, reason):
    """Waits for the program to end after its window closed; answers what it
    still shows (a box of an outer handler keeps it running)."""
    end = time.monotonic() + 10
    while run.alive() and time.monotonic() < end:
        run.look()
        if run.pending:
            tend(run)
            end = time.monotonic() + 10
        time.sleep(0.1)
    if run.alive():
        counts["hangs"] += 1
        fault(f"the program is still running 10 s after {reason}")
        backtrace(run.proc.pid)
        kill(run)


def report_run(run, n):
    if not run.samples:
        return
    kbs = [kb for _, kb in run.samples]
    life = run.samples[-1][0] - run.samples[0][0]
    print(f"run {n}: {life:.0f} s, resident memory {kbs[0] / 1024:.1f} → {kbs[-1] / 1024:.1f} MB "
          f"(peak {max(kbs) / 1024:.1f})")
    growth = growing(run.samples)
    if growth:
        counts["growing"] += 1
        fault(f"run {n}: {growth}")


def main():
    runs = 0
    first_rss = last_rss = None
    while time.monotonic() < deadline:
        runs += 1
        run = Run()
        if run.main is None:
            kill(run)
            break
        next_sample = 0
        keyboard_only = False
        while time.monotonic() < deadline:
            if time.monotonic() >= next_sample and run.alive():
                run.sample()
                first_rss = first_rss or run.samples[-1][1]
                next_sample = time.monotonic() + 1
            if pinger.stall is not None and run.alive() and run.main in {w for w, _, _ in windows_of(run.proc.pid)}:
                frozen(run)
                if run.killed:
                    break
            if not run.alive():
                break
            if run.look() is None:
                finish(run, "its window closed")
                break
            # Now and then a box waits while the keyboard reaches the window
            # behind it, so that handlers run inside a box's loop.
            keyboard_only = bool(run.boxes) and not run.dialog and len(run.boxes) < 3 and rng.random() < 0.3
            if run.pending and not keyboard_only:
                if tend(run):
                    if closed(run):
                        finish(run, "Exit, Yes")
                        break
                    if not any(BOX_KINDS.get(n) == "exit" for _, n in run.pending):
                        fault("Exit's Yes left the window open")
                continue
            act(run, keyboard_only)
            time.sleep(rng.uniform(0.05, 0.4))
        if run.samples:
            last_rss = run.samples[-1][1]
        report_run(run, runs)
        timed_out = run.alive()
        if timed_out and not run.killed:
            # Time is up: a box or the dialog still open is dismissed (a key
            # sent past it would close it, not the window), then the window
            # closes as a person would close it.
            for _ in range(10):
                if not run.look() or not run.pending:
                    break
                xdo("windowfocus", "--sync", run.pending[-1][0])
                note("Escape at the end")
                xdo("key", "Escape")
                time.sleep(0.3)
            if run.look():
                xdo("windowfocus", "--sync", run.main)
                note("alt+F4 at the end")
                xdo("key", "alt+F4")
            finish(run, "Alt+F4 at the end")
        if run.killed:
            continue
        code = run.proc.returncode
        if code == 0:
            counts["restarts"] += not timed_out
        elif code < 0:
            counts["crashes"] += 1
            fault(f"the program died of signal {-code} ({signal.Signals(-code).name})")
        else:
            counts["non-zero exits"] += 1
            fault(f"the program ended with {code}")
    print(f"monkey: seed {seed}, {seconds:.0f} s: events {counts['events']}, boxes {counts['boxes']} "
          f"(error {counts['box error']}, exit {counts['box exit']}, about {counts['box about']}, "
          f"of the dialog {counts['box of the dialog']}), files typed {counts['files typed']}, "
          f"cancels {counts['cancels']}, restarts {counts['restarts']}, crashes {counts['crashes']}, "
          f"non-zero exits {counts['non-zero exits']}, hangs {counts['hangs']}, growing memory {counts['growing']}, "
          f"slowest ping {pinger.slowest * 1000:.0f} ms, resident memory first {(first_rss or 0) / 1024:.1f} MB, "
          f"last {(last_rss or 0) / 1024:.1f} MB")
    return 1 if faults else 0


signal.signal(signal.SIGTERM, lambda *a: sys.exit(2))
sys.exit(main())
