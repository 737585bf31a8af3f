#!/usr/bin/env bash
# The program installed with cmake --install into a prefix of its own (with a space in it),
# started from its menu entry as a desktop does: it shows its window with its page and icon,
# the window's class is the one the entry names, and the log-in entry it writes starts the
# installed copy.
source "$(dirname "$0")/lib.sh"

prefix="$E2E_DIR/opt/quilby sync"
program=$prefix/bin/quilby-sync
entry=$prefix/share/applications/app.quilby.sync.desktop

note "cmake --install puts the program, its menu entry, its icons and its copyright file under the prefix"
cmake --install "$(dirname "$E2E_PROGRAM")" --prefix "$prefix" >"$E2E_DIR/install.log" 2>&1 ||
  fail "cmake --install failed: $(cat "$E2E_DIR/install.log")"
installed=$(cd "$prefix" && find . ! -type d | LC_ALL=C sort)
expected='./bin/quilby-sync
./share/applications/app.quilby.sync.desktop
./share/doc/quilby-uploader/copyright
./share/icons/hicolor/128x128/apps/app.quilby.sync.png
./share/icons/hicolor/128x128@2/apps/app.quilby.sync.png
./share/icons/hicolor/32x32/apps/app.quilby.sync.png'
[ "$installed" == "$expected" ] || fail "installed:"$'\n'"$installed"
desktop-file-validate "$entry" || fail "the menu entry is not valid:"$'\n'"$(cat "$entry")"
grep -qxF "Exec=\"$program\"" "$entry" || fail "the menu entry does not start the installed program:"$'\n'"$(cat "$entry")"

make_home
start_desktop

note "started from the menu entry"
env -u NO_AT_BRIDGE gio launch "$entry" >>"$E2E_DIR/program.log" 2>&1 || fail "gio launch failed"
wait_until 60 "the installed program shows its main window" window_shown 'quilby Sync'
window=$(xdotool search --onlyvisible --name '^quilby Sync$' | sed -n 1p)
PROGRAM_PID=$(xdotool getwindowpid "$window")
E2E_PIDS+=("$PROGRAM_PID")
[ "$(readlink "/proc/$PROGRAM_PID/exe")" == "$program" ] ||
  fail "the window belongs to $(readlink "/proc/$PROGRAM_PID/exe"), not to the installed program"

wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
entry_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wm_class" ] && [ "$wm_class" == "$entry_class" ] ||
  fail "the window's class is '$wm_class', the menu entry names '$entry_class'"
# Read whole: xprop draws the icons as text, and a reader that stops early would cut it off.
icons=$(xprop -id "$window" _NET_WM_ICON)
[[ $icons == *'Icon (32 x 32)'* ]] || fail "the window has no 32x32 icon"
ui wait-text 'quilby Sync' 60 'Not linked' 'Start with the computer, in the tray' ||
  fail "the installed program's window shows no page"

note "the log-in entry starts the installed program"
autostart=$XDG_CONFIG_HOME/autostart/app.quilby.sync.desktop
ui click 'quilby Sync' 'Start with the computer, in the tray' || fail "no autostart check box"
wait_until 20 "the log-in entry is written" test -s "$autostart"
grep -qxF "Exec=\"$program\" --hidden" "$autostart" ||
  fail "the log-in entry does not start the installed program:"$'\n'"$(cat "$autostart")"

note "Quit from the tray ends the installed program"
wait_program_ready
tray_click 'Quit'
# Started by the launcher, so not this shell's child: its exit status cannot be collected here.
wait_gone "$PROGRAM_PID" 20 || fail "the program is still running after Quit"
note "passed"
