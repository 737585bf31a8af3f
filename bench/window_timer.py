#!/usr/bin/python3
"""Starts a program and measures how long until its window is shown.

  window_timer.py TITLE X,Y RRGGBB PIDFILE -- COMMAND [ARGS...]

Prints two numbers of milliseconds from the start of COMMAND: until a top-level window titled
TITLE is mapped, and until the pixel X,Y of that window has the colour RRGGBB (the page is
painted). The started process keeps running; its id is written to PIDFILE.
"""
import ctypes
import subprocess
import sys
import time

SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
MAP_NOTIFY = 19
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("map", MapEvent), ("pad", ctypes.c_long * 24)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def main(argv):
    if len(argv) < 7 or argv[5] != "--":
        sys.exit(__doc__)
    title = argv[1].encode()
    probe_x, probe_y = (int(v) for v in argv[2].split(","))
    want = int(argv[3], 16)
    pid_file = argv[4]
    command = argv[6:]

    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XGetPixel.restype = ctypes.c_ulong
    x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    # A window that goes away between two looks must not end the measurement.
    ignore = ERROR_HANDLER(lambda display, error: 0)
    x.XSetErrorHandler(ignore)
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("window_timer.py: cannot open the display")
    x.XSelectInput(display, x.XDefaultRootWindow(display), SUBSTRUCTURE_NOTIFY_MASK)
    x.XSync(display, 0)

    start = time.monotonic()
    # The program's output goes to ours on stderr: its stdout must not hold our caller's pipe.
    child = subprocess.Popen(command, stdout=sys.stderr)
    with open(pid_file, "w") as f:
        f.write(f"{child.pid}\n")

    window = None
    mapped_at = None
    event = Event()
    deadline = start + 120
    while time.monotonic() < deadline:
        while x.XPending(display):
            x.XNextEvent(display, ctypes.byref(event))
            if event.type == MAP_NOTIFY and window is None:
                name = ctypes.c_char_p()
                if x.XFetchName(display, event.map.window, ctypes.byref(name)) and name.value == title:
                    window = event.map.window
                    mapped_at = time.monotonic()
        if window is not None:
            image = x.XGetImage(display, window, probe_x, probe_y, 1, 1, ALL_PLANES, Z_PIXMAP)
            if image:
                pixel = x.XGetPixel(image, 0, 0) & 0xFFFFFF
                x.XDestroyImage(image)
                if pixel == want:
                    painted_at = time.monotonic()
                    print(f"{(mapped_at - start) * 1000:.0f} {(painted_at - start) * 1000:.0f}")
                    return
        if child.poll() is not None:
            sys.exit(f"window_timer.py: {command[0]} ended with {child.returncode}")
        time.sleep(0.004)
    child.kill()
    sys.exit(f"window_timer.py: no window {title.decode()!r} painted within 120 s")


if __name__ == "__main__":
    main(sys.argv)
