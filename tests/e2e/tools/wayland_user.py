#!/usr/bin/python3
"""The user in a Wayland session (mutter), for the end-to-end scenarios.

  wayland_user.py panel-clicks ITEMS_FILE

opens a window of another program over the whole screen (the cover) and goes through the
table below, one row at a time: it puts the program's window into the row's state (with the
keys of mutter's remote-desktop input, so the compositor sees a real user), clicks the cover,
and then does what the row's panel does. With a token, that is GNOME's tray extension's way:
an activation token made from a click on the cover, handed over with ProvideXdgActivationToken
just before the call. Then it reads (through the accessibility bus) which window has the
keyboard focus. It prints one line per row, "<row>: <focused>" with focused one of "main"
(the window titled "quilby Sync"), "search" ("Search quilby"), "cover" or "none", and ends
with 1 when a row's window is not the one the table expects.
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
SHIFT, SUPER, ALT, F4, H = 0xffe1, 0xffeb, 0xffe9, 0xffc1, 0x68  # keysyms
REMOTE = "org.gnome.Mutter.RemoteDesktop"
TITLES = {"main": "quilby Sync", "search": "Search quilby"}

# What the user does before clicking the cover: the state the program's window is left in.
# Then the panel's calls, a token first where the row has one: menu entries by label, or the
# icon's Activate. Then who has the focus.
TABLE = [
    ("Activate without a token, main window covered", None, False, ["Activate"], "cover"),
    ("token, Activate, main window covered", None, True, ["Activate"], "main"),
    ("token, \"Open quilby Sync\", main window covered", None, True, ["Open quilby Sync"], "main"),
    ("token, \"Open quilby Sync\", main window minimised", "minimise main", True, ["Open quilby Sync"], "main"),
    ("token, \"Open quilby Sync\", main window hidden", "close main", True, ["Open quilby Sync"], "main"),
    # The search box is made on its first opening, and shown once its page has loaded.
    ("token, \"Search quilby\" the first time", None, True, ["Search quilby"], "search"),
    ("token, \"Search quilby\", search box covered", "open search", True, ["Search quilby"], "search"),
    # The token served the entry that opens no window; the click after it has none.
    ("token, \"My market\", then Activate without a token, main window covered", None, True,
     ["My market", "Activate"], "cover"),
]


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


def focused(name):
    win = desktop.find_window(TITLES[name])
    return win is not None and win.get_state_set().contains(Atspi.StateType.ACTIVE)


class User:
    def __init__(self, items_file):
        self.items_file = items_file
        lines = [line.split() for line in open(items_file).read().splitlines() if len(line.split()) == 2]
        if not lines:
            fail("no tray item registered")
        self.item_bus, self.item_path = lines[-1]
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        # The session's virtual pointer and keyboard live as long as this connection.
        self.session = self.call(REMOTE, "/org/gnome/Mutter/RemoteDesktop", REMOTE, "CreateSession",
                                 None, "(o)").unpack()[0]
        self.remote("Start")
        seat = Gdk.Display.get_default().get_default_seat()
        if not pump_until(10, lambda: seat.get_capabilities() & Gdk.SeatCapabilities.KEYBOARD):
            fail("the compositor's seat got no keyboard")

        self.cover = Gtk.Window(title="Cover")
        self.cover.set_default_size(1280, 800)
        self.cover.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
        self.clicks = 0
        self.cover.connect("button-press-event", self.clicked)
        self.cover.show_all()
        self.cover.maximize()
        if not pump_until(10, lambda: self.cover.get_mapped()):
            fail("the covering window did not show")
        pump(0.5)
        # Clicks go to the screen's bottom left corner, where no window of the program reaches.
        self.remote("NotifyPointerMotionRelative", GLib.Variant("(dd)", (-5000.0, -5000.0)))
        self.remote("NotifyPointerMotionRelative", GLib.Variant("(dd)", (10.0, 780.0)))
        pump(0.3)  # the pointer is over the cover before a button goes down

    def call(self, dest, path, interface, method, args=None, reply=None):
        return self.bus.call_sync(dest, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 10000, None)

    def remote(self, method, args=None):
        self.call(REMOTE, self.session, REMOTE + ".Session", method, args)

    def clicked(self, *_):
        self.clicks += 1

    def keys(self, *keysyms):
        for keysym in keysyms:
            self.remote("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, True)))
        for keysym in reversed(keysyms):
            self.remote("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, False)))

    def click_cover(self):
        before = self.clicks
        for pressed in (True, False):
            self.remote("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))
        if not pump_until(10, lambda: self.clicks > before):
            fail("the covering window did not see the click")
        # Headless mutter hands the keyboard focus to a client once a key of the seat was used.
        self.keys(SHIFT)
        if not pump_until(10, lambda: self.cover.is_active()):
            fail("the covering window did not take the focus when clicked")

    def put(self, state):
        if state in ("minimise main", "close main"):
            # The program's window has the focus from the row before.
            if not focused("main"):
                fail(f"to {state}, the main window must have the focus")
            self.keys(*((SUPER, H) if state == "minimise main" else (ALT, F4)))
            if not pump_until(10, lambda: not focused("main")):
                fail(f"{state}: the main window kept the focus")
        elif state == "open search":
            self.click_cover()
            self.token()
            desktop.tray_click(self.items_file, "Search quilby")
            if not pump_until(10, lambda: desktop.find_window(TITLES["search"]) is not None):
                fail("the search box did not open")

    def token(self):
        # The token carries the serial of the user's last click, as a panel's does: one made
        # with the cover already focused, so that it is the cover's own latest input.
        self.click_cover()
        pump(0.2)
        context = Gdk.Display.get_default().get_app_launch_context()
        token = context.get_startup_notify_id(Gio.AppInfo.create_from_commandline("true", None, 0), [])
        if not token:
            fail("the compositor gave no activation token")
        self.call(self.item_bus, self.item_path, "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                  GLib.Variant("(s)", (token,)))

    def row(self, state, with_token, panel_calls):
        self.put(state)
        self.click_cover()
        if focused("main") or focused("search"):
            fail("a window of the program has the focus under the covering window")
        if with_token:
            self.token()
        for panel_call in panel_calls:
            if panel_call == "Activate":
                self.call(self.item_bus, self.item_path, "org.kde.StatusNotifierItem", "Activate",
                          GLib.Variant("(ii)", (0, 0)))
            else:
                desktop.tray_click(self.items_file, panel_call)
        pump_until(5, lambda: not self.cover.is_active() and (focused("main") or focused("search")))
        for name in ("main", "search"):
            if focused(name):
                return name
        return "cover" if self.cover.is_active() else "none"


def panel_clicks(items_file):
    user = User(items_file)
    wrong = 0
    for name, state, with_token, panel_calls, expected in TABLE:
        print(f"row: {name}", file=sys.stderr, flush=True)
        got = user.row(state, with_token, panel_calls)
        print(f"{name}: {got}" + ("" if got == expected else f" (expected {expected})"), flush=True)
        wrong += got != expected
    sys.exit(1 if wrong else 0)


def main(argv):
    if len(argv) != 3 or argv[1] != "panel-clicks":
        fail(__doc__)
    Gtk.init([])
    panel_clicks(argv[2])


if __name__ == "__main__":
    main(sys.argv)
