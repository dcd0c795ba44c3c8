#!/usr/bin/env python3
"""Drops URIs on a window as a file manager does, through the XDND protocol
(xdotool can move and click, but it is no drag source).

    xdnd_drop.py WINDOW_ID URI [URI...]

Prints "accepted" or "refused" (what the target answered to the drag) and
exits 0 once the target has finished with the drop or refused it."""
import sys
import time

from Xlib import X, Xatom, display, protocol

target = int(sys.argv[1], 0)
uris = sys.argv[2:]
d = display.Display()
root = d.screen().root
atom = lambda name: d.intern_atom(name)
XDND = {n: atom(n) for n in ("XdndAware", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop",
                             "XdndLeave", "XdndFinished", "XdndSelection", "XdndActionCopy")}
URI_LIST = atom("text/uri-list")

source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
source.set_selection_owner(XDND["XdndSelection"], X.CurrentTime)
d.sync()


def send(kind, data):
    event = protocol.event.ClientMessage(window=target, client_type=XDND[kind],
                                         data=(32, (data + [0] * 5)[:5]))
    d.send_event(target, event, X.NoEventMask)
    d.flush()


def wait_for(kind, seconds=5):
    """Answers selection requests meanwhile; returns the event or None."""
    end = time.time() + seconds
    while time.time() < end:
        while d.pending_events():
            e = d.next_event()
            if e.type == X.SelectionRequest:
                answer(e)
            elif e.type == X.ClientMessage and e.client_type == XDND[kind]:
                return e
        time.sleep(0.01)
    return None


def answer(request):
    prop = request.property or request.target
    if request.target == URI_LIST:
        body = "".join(u + "\r\n" for u in uris).encode()
        request.requestor.change_property(prop, URI_LIST, 8, body)
    else:
        prop = X.NONE
    notify = protocol.event.SelectionNotify(time=request.time, requestor=request.requestor,
                                           selection=request.selection, target=request.target,
                                           property=prop)
    request.requestor.send_event(notify)
    d.flush()


geometry = d.create_resource_object("window", target).get_geometry()
centre = d.create_resource_object("window", target).translate_coords(root, geometry.width // 2,
                                                                     geometry.height // 2)
x, y = -centre.x, -centre.y  # the target's centre on the root window
send("XdndEnter", [source.id, 5 << 24, URI_LIST])
send("XdndPosition", [source.id, 0, (x << 16) | y, X.CurrentTime, XDND["XdndActionCopy"]])
status = wait_for("XdndStatus")
if status is None:
    sys.exit("no answer to the drag")
if not status.data[1][1] & 1:
    send("XdndLeave", [source.id])
    print("refused")
    sys.exit(0)
send("XdndDrop", [source.id, 0, X.CurrentTime])
if wait_for("XdndFinished") is None:
    sys.exit("the drop was not finished")
print("accepted")
