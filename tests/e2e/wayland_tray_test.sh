#!/usr/bin/env bash
# A Wayland session (GNOME's compositor, mutter, headless) with a panel's tray: the program runs
# on GDK's Wayland backend with its tray item as the only icon, and what the panel asks for with
# the activation token it hands over first (a left click on the icon, the menu's "Open quilby
# Sync" and "Search quilby") brings that window to the front, focused, whether it was covered,
# minimised or hidden. The windows name the desktop entry as their app id.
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
# The protocol log shows what the windows tell the compositor.
WAYLAND_DEBUG=client start_program
wait_program_ready

note "the panel's clicks, one row each: which window has the focus afterwards"
rows=$(wayland_user panel-clicks "$E2E_DIR/tray-items") ||
  fail "the panel's clicks went wrong:"$'\n'"$rows"$'\n'"$(tail -n 20 "$E2E_DIR/wayland-user.log")"
printf '%s\n' "$rows"

note "the windows' app id is the desktop entry's id"
app_ids=$(sed -n 's/.*xdg_toplevel@[0-9]*\.set_app_id("\(.*\)")$/\1/p' "$E2E_DIR/program.log" | sort -u)
[ "$app_ids" == app.quilby.sync ] || fail "the windows' app ids: ${app_ids:-none}"

if grep -n 'CRITICAL' "$E2E_DIR/program.log"; then fail "GTK complained on Wayland"; fi
note "passed"
