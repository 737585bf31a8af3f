#!/usr/bin/env bash
# A Wayland session (GNOME's compositor, mutter, headless) with a panel's tray: the program runs
# on GDK's Wayland backend with its tray item as the only icon, and a left click on the icon
# brings its covered window to the front, focused, with the activation token the panel hands
# over first.
source "$(dirname "$0")/lib.sh"

make_home
start_site
unset DISPLAY GDK_BACKEND
export XDG_RUNTIME_DIR=$E2E_DIR/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
start_bg compositor mutter --headless --wayland --no-x11 --virtual-monitor 1280x800
wait_until 30 "the compositor starts" test -S "$XDG_RUNTIME_DIR/wayland-0"
export WAYLAND_DISPLAY=wayland-0
E2E_ACCESSIBLE=1
export AT_SPI_BUS_ADDRESS=unix:path=$E2E_DIR/a11y-bus
start_bg a11y dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf \
  --address="$AT_SPI_BUS_ADDRESS" --nofork
wait_until 10 "the accessibility bus starts" test -S "$E2E_DIR/a11y-bus"
start_tray_watcher

wayland_user() { "$E2E_PY" "$E2E_TOOLS/wayland_user.py" "$@" 2>>"$E2E_DIR/wayland-user.log"; }

note "the program starts on Wayland"
start_program
wait_program_ready

note "Activate alone: the compositor leaves the focus with the window the user clicked last"
focused=$(wayland_user click-cover-then-icon "$E2E_DIR/tray-items" no-token) ||
  fail "the user's side failed: $(cat "$E2E_DIR/wayland-user.log")"
[ "$focused" == cover ] || fail "without a token the focus went to: $focused"

note "with the panel's token first, the program's covered window comes to the front, focused"
focused=$(wayland_user click-cover-then-icon "$E2E_DIR/tray-items" token) ||
  fail "the user's side failed: $(cat "$E2E_DIR/wayland-user.log")"
[ "$focused" == program ] || fail "with the token the focus went to: $focused"

if grep -n 'CRITICAL' "$E2E_DIR/program.log"; then fail "GTK complained on Wayland"; fi
note "passed"
