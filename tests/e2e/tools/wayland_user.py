#!/usr/bin/python3
"""The user in a Wayland session (mutter), for the end-to-end scenarios.

  wayland_user.py click-cover-then-icon ITEMS_FILE token|no-token

opens a window of another program over the whole screen and clicks it (mutter's remote-desktop
input, so the compositor sees a real click), then clicks the program's tray icon as a panel
does: with "token", GNOME's tray extension's way, an activation token made from that click and
handed over with ProvideXdgActivationToken just before Activate; with "no-token", Activate
alone. It prints which window has the keyboard focus afterwards: "program" (the shown window
titled "quilby Sync", read through the accessibility bus), "cover" or "none".
"""
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gdk, Gio, GLib, Gtk  # noqa: E402

sys.dont_write_bytecode = True  # nothing written into the source tree
import desktop  # noqa: E402  (beside this file)

BTN_LEFT = 272  # linux/input-event-codes.h
SHIFT = 0xffe1  # XK_Shift_L
REMOTE = "org.gnome.Mutter.RemoteDesktop"


def fail(message):
    print(f"wayland_user.py: {message}", file=sys.stderr)
    sys.exit(1)


def pump(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while Gtk.events_pending():
            Gtk.main_iteration_do(False)
        time.sleep(0.01)


def pump_until(seconds, done):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        pump(0.05)
    return done()


class Bus:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(self, dest, path, interface, method, args=None, reply=None):
        return self.bus.call_sync(dest, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 10000, None)


def program_focused():
    win = desktop.find_window("quilby Sync")
    return win is not None and win.get_state_set().contains(Atspi.StateType.ACTIVE)


def click_cover_then_icon(items_file, mode):
    lines = [line.split() for line in open(items_file).read().splitlines() if len(line.split()) == 2]
    if not lines:
        fail("no tray item registered")
    item_bus, item_path = lines[-1]

    bus = Bus()
    # The session's virtual pointer and keyboard live as long as this connection.
    session = bus.call(REMOTE, "/org/gnome/Mutter/RemoteDesktop", REMOTE, "CreateSession", None, "(o)").unpack()[0]
    bus.call(REMOTE, session, REMOTE + ".Session", "Start")
    seat = Gdk.Display.get_default().get_default_seat()
    if not pump_until(10, lambda: seat.get_capabilities() & Gdk.SeatCapabilities.KEYBOARD):
        fail("the compositor's seat got no keyboard")

    cover = Gtk.Window(title="Cover")
    cover.set_default_size(1280, 800)
    cover.show_all()
    cover.maximize()
    if not pump_until(10, lambda: cover.get_mapped()):
        fail("the covering window did not show")
    pump(0.5)
    bus.call(REMOTE, session, REMOTE + ".Session", "NotifyPointerMotionRelative", GLib.Variant("(dd)", (200.0, 200.0)))
    pump(0.3)  # the pointer is over the window before the button goes down
    for pressed in (True, False):
        bus.call(REMOTE, session, REMOTE + ".Session", "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))
    # Headless mutter hands the keyboard focus to a client once a key of the seat was used.
    for pressed in (True, False):
        bus.call(REMOTE, session, REMOTE + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (SHIFT, pressed)))
    if not pump_until(10, lambda: cover.is_active()):
        fail("the covering window did not take the focus when clicked")
    if program_focused():
        fail("the program's window has the focus under the covering window")

    if mode == "token":
        # The token carries the serial of the user's last click, as a panel's does: one made
        # with the window already focused, so that it is the window's own latest input.
        clicks = []
        handler = cover.connect("button-press-event", lambda *_: clicks.append(1))
        cover.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
        for pressed in (True, False):
            bus.call(REMOTE, session, REMOTE + ".Session", "NotifyPointerButton",
                     GLib.Variant("(ib)", (BTN_LEFT, pressed)))
        if not pump_until(10, lambda: clicks):
            fail("the covering window did not see the second click")
        cover.disconnect(handler)
        pump(0.2)
        context = Gdk.Display.get_default().get_app_launch_context()
        token = context.get_startup_notify_id(Gio.AppInfo.create_from_commandline("true", None, 0), [])
        if not token:
            fail("the compositor gave no activation token")
        bus.call(item_bus, item_path, "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                 GLib.Variant("(s)", (token,)))
    bus.call(item_bus, item_path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))
    pump_until(5, lambda: not cover.is_active() and program_focused())
    print("program" if program_focused() else "cover" if cover.is_active() else "none")


def main(argv):
    if len(argv) != 4 or argv[1] != "click-cover-then-icon" or argv[3] not in ("token", "no-token"):
        fail(__doc__)
    Gtk.init([])
    click_cover_then_icon(argv[2], argv[3])


if __name__ == "__main__":
    main(sys.argv)
