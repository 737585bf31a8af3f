#!/usr/bin/python3
"""The desktop around the program in the end-to-end scenarios, and the user's eyes and hands.

  desktop.py tray-items FILE       the tray menu, one "<id>\t<label>" line per entry; FILE is
                                   the output of sni-watcher ("<bus name> <object path>" lines)
  desktop.py tray-click FILE LABEL clicks the tray menu entry with that label
  desktop.py menu                  the popup menu on the screen, one label per line ("-" for a
                                   separator); fails when none is shown
  desktop.py menu-click LABEL      clicks (xdotool) the entry of the shown popup menu so named
  desktop.py text TITLE            the text of the shown window with that title, as a screen
                                   reader reads it: one line per element (name or text)
  desktop.py wait-text TITLE SECONDS TEXT...
                                   waits until every TEXT stands on a line of that window
                                   (in any letter case: the pages upper-case some texts)
  desktop.py wait-typing TITLE SECONDS
                                   waits until a text field of that window has the keyboard focus
  desktop.py click TITLE BUTTON    clicks (xdotool) the middle of the shown button (or check
                                   box) so named

Windows are read through the accessibility bus (AT-SPI), so the program must run with it.
"""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

def fail(message):
    print(f"desktop.py: {message}", file=sys.stderr)
    sys.exit(1)


# --- tray -------------------------------------------------------------------------------

def tray_menu(items_file):
    lines = [l.split() for l in open(items_file).read().splitlines() if len(l.split()) == 2]
    if not lines:
        fail("no tray item registered")
    service, obj = lines[-1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    menu_path = bus.call_sync(service, obj, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                              GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    return bus, service, menu_path


def tray_entries(items_file):
    bus, service, menu_path = tray_menu(items_file)
    _, layout = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()
    entries = []
    for child in layout[2]:
        item_id, props, _ = child
        if props.get("type") == "separator":
            entries.append((item_id, "-"))
        elif props.get("visible", True):
            entries.append((item_id, props.get("label", "")))
    return bus, service, menu_path, entries


def tray_items(items_file):
    for item_id, label in tray_entries(items_file)[3]:
        print(f"{item_id}\t{label}")


def tray_click(items_file, label):
    bus, service, menu_path, entries = tray_entries(items_file)
    ids = [i for i, l in entries if l == label]
    if not ids:
        fail(f"no tray menu entry {label!r} in {[l for _, l in entries]}")
    bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), int(time.time()))),
                  None, Gio.DBusCallFlags.NONE, 5000, None)


# --- popup menus -------------------------------------------------------------------------

def shown_menu_items():
    """The entries of the popup menu on the screen (any application's), or None."""
    for win in shown_windows():
        if win.get_role() != Atspi.Role.WINDOW:
            continue
        try:
            for k in range(win.get_child_count()):
                menu = win.get_child_at_index(k)
                if menu is not None and menu.get_role() == Atspi.Role.MENU and shown(menu):
                    return [menu.get_child_at_index(n) for n in range(menu.get_child_count())]
        except GLib.Error:
            continue
    return None


def entry_label(acc):
    return "-" if acc.get_role() == Atspi.Role.SEPARATOR else acc.get_name()


def menu():
    items = shown_menu_items()
    if items is None:
        fail("no popup menu is shown")
    print("\n".join(entry_label(item) for item in items))


def menu_click(label):
    items = shown_menu_items()
    if items is None:
        fail("no popup menu is shown")
    found = [item for item in items if entry_label(item) == label]
    if not found:
        fail(f"no entry {label!r} in the popup menu {[entry_label(item) for item in items]}")
    box = found[0].get_extents(Atspi.CoordType.SCREEN)
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                    str(box.y + box.height // 2), "click", "1"], check=True)


# --- windows ------------------------------------------------------------------------------

def shown(acc):
    states = acc.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def shown_windows():
    """Every application's top-level windows that are on the screen."""
    desktop = Atspi.get_desktop(0)
    # libatspi keeps what it has read and refreshes it only from events, which this script never
    # dispatches: without a fresh read, a page that filled in after the first look stays empty.
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            wins = [app.get_child_at_index(j) for j in range(app.get_child_count())]
            wins = [win for win in wins if win is not None and shown(win)]
        except GLib.Error:
            continue  # an application that went away meanwhile
        yield from wins


def find_window(title):
    for win in shown_windows():
        try:
            if win.get_name() == title:
                return win
        except GLib.Error:
            continue
    return None


def walk(acc, visit):
    try:
        visit(acc)
        for i in range(acc.get_child_count()):
            child = acc.get_child_at_index(i)
            if child is not None:
                walk(child, visit)
    except GLib.Error:
        pass


def element_text(acc):
    if "Text" in acc.get_interfaces():
        value = (acc.get_text(0, acc.get_character_count()) or "").replace("\ufffc", "").strip()
        if value:
            return value
    return (acc.get_name() or "").strip()


def window_lines(title):
    win = find_window(title)
    if win is None:
        return None
    lines = []

    def visit(acc):
        if acc is win or not shown(acc):
            return
        line = element_text(acc)
        if line and (not lines or lines[-1] != line):
            lines.append(line)

    walk(win, visit)
    return lines


def text(title):
    lines = window_lines(title)
    if lines is None:
        fail(f"no shown window {title!r}")
    print("\n".join(lines))


def wait_text(title, seconds, wanted):
    deadline = time.monotonic() + float(seconds)
    lines = None
    while time.monotonic() < deadline:
        lines = window_lines(title)
        if lines is not None and all(any(w.casefold() in line.casefold() for line in lines) for w in wanted):
            return
        time.sleep(0.25)
    shown_text = "\n  ".join(lines) if lines is not None else "(window not shown)"
    fail(f"{wanted} not seen in {title!r} within {seconds}s; it shows:\n  {shown_text}")


def wait_typing(title, seconds):
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        win = find_window(title)
        found = []

        def visit(acc):
            if acc.get_role() == Atspi.Role.ENTRY and acc.get_state_set().contains(Atspi.StateType.FOCUSED):
                found.append(acc)

        if win is not None:
            walk(win, visit)
            if found:
                return
        time.sleep(0.1)
    fail(f"no text field of {title!r} took the keyboard focus within {seconds}s")


def click(title, button):
    win = find_window(title)
    if win is None:
        fail(f"no shown window {title!r}")
    found = []

    def visit(acc):
        if (acc.get_role() in (Atspi.Role.PUSH_BUTTON, Atspi.Role.CHECK_BOX) and shown(acc)
                and element_text(acc).casefold() == button.casefold()):
            found.append(acc)

    walk(win, visit)
    if not found:
        fail(f"no shown button {button!r} in {title!r}")
    box = found[0].get_extents(Atspi.CoordType.SCREEN)
    # No --sync: it waits for the pointer to move, and the pointer may already be there (the
    # same button in an earlier scenario on this display). One connection keeps the order.
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2),
                    str(box.y + box.height // 2), "click", "1"], check=True)


COMMANDS = {
    "tray-items": (tray_items, 1),
    "tray-click": (tray_click, 2),
    "menu": (menu, 0),
    "menu-click": (menu_click, 1),
    "text": (text, 1),
    "wait-typing": (wait_typing, 2),
    "click": (click, 2),
}


def main(argv):
    if len(argv) >= 4 and argv[1] == "wait-text":
        wait_text(argv[2], argv[3], argv[4:])
        return
    if len(argv) < 2 or argv[1] not in COMMANDS or len(argv) - 2 != COMMANDS[argv[1]][1]:
        fail(__doc__)
    COMMANDS[argv[1]][0](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
