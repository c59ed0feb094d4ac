#!/usr/bin/env python3
"""Drops files and folders on the X window under a point, as a file manager
does: the XDND protocol, the paths offered as text/uri-list.

Usage: xdnd_drop.py X Y PATH...   (root-window coordinates; DISPLAY names the display)
Exit status 0 once the target has taken the drop and said it is finished,
1 when it refused it or did not answer.
"""

import os
import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event

XDND_VERSION = 5
TIMEOUT = 20


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = "".join("file://" + urllib.parse.quote(os.path.abspath(p)) + "\r\n" for p in sys.argv[3:])
    data = uris.encode()

    d = display.Display()
    root = d.screen().root
    atom = {n: d.intern_atom(n) for n in ("XdndAware", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop",
                                          "XdndFinished", "XdndLeave", "XdndSelection", "XdndActionCopy",
                                          "TARGETS", "text/uri-list")}
    uri_list = atom["text/uri-list"]

    # The target is the deepest window under the point that says it takes drops.
    target, version = None, 0
    window = root
    while window:
        aware = window.get_full_property(atom["XdndAware"], X.AnyPropertyType)
        if aware is not None and aware.value:
            target, version = window, min(XDND_VERSION, int(aware.value[0]))
        child = window.translate_coords(root, x, y).child
        window = child if child else None
    if target is None:
        print("xdnd_drop: no window under the point takes drops", file=sys.stderr)
        return 1

    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(atom["XdndSelection"], X.CurrentTime)

    def send(kind, values):
        values = list(values) + [0] * (5 - len(values))
        target.send_event(event.ClientMessage(window=target, client_type=atom[kind], data=(32, values)),
                          event_mask=0)
        d.flush()

    def serve(request):
        prop = request.property or request.target
        if request.target == uri_list:
            request.requestor.change_property(prop, uri_list, 8, data)
        elif request.target == atom["TARGETS"]:
            request.requestor.change_property(prop, Xatom.ATOM, 32, [atom["TARGETS"], uri_list])
        else:
            prop = X.NONE
        request.requestor.send_event(event.SelectionNotify(
            time=request.time, requestor=request.requestor, selection=request.selection,
            target=request.target, property=prop), event_mask=0)
        d.flush()

    def wait_for(kind):
        """Serves the target's requests for the data until it sends `kind`."""
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            if not d.pending_events():
                select.select([d], [], [], 0.1)
                continue
            e = d.next_event()
            if e.type == X.SelectionRequest:
                serve(e)
            elif e.type == X.ClientMessage and e.client_type == atom[kind]:
                return e.data[1]
        return None

    send("XdndEnter", [source.id, version << 24, uri_list])
    send("XdndPosition", [source.id, 0, (x << 16) | y, X.CurrentTime, atom["XdndActionCopy"]])
    status = wait_for("XdndStatus")
    if status is None or not status[1] & 1:
        send("XdndLeave", [source.id])
        print("xdnd_drop: the target did not accept the drop", file=sys.stderr)
        return 1
    send("XdndDrop", [source.id, 0, X.CurrentTime])
    if wait_for("XdndFinished") is None:
        print("xdnd_drop: the target did not finish the drop", file=sys.stderr)
        return 1
    d.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
