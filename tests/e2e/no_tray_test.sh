#!/usr/bin/env bash
# A desktop that shows no tray icons (GNOME as Debian installs it): no panel's tray watcher and
# no X11 tray. A start from the log-in entry shows the main window once the tray's grace period
# is over; closing the window minimises it and the program keeps running, also once a watcher
# without a host (a panel that shows no icons) takes the tray item; the desktop's "Quit" on the
# program (the application's quit action, which GNOME's dash calls) ends it with 0.
source "$(dirname "$0")/lib.sh"

make_home
make_game
make_linked qbk_e2e_no_tray_4Fz
start_site
answer GET /static/downloads/version.txt 200 '1.4.2'
answer GET /api/v1/sync/prices 200 '{"at":1797240000,"house":"Old Blanchy-Horde","prices":{}}'
start_desktop no-tray

note "a start from the log-in entry shows the main window, since no tray shows the icon"
start_program --hidden
wait_until 60 "the program starts" bus_has app.quilby.sync
wait_until 60 "the main window shows once the grace period is over" window_shown 'quilby Sync'
wait_until 10 "the main window has the keyboard focus" window_focused 'quilby Sync'

note "closing the main window minimises it; the program keeps running"
xdotool key alt+F4
wait_until 10 "the main window is minimised" window_minimised 'quilby Sync'
program_running || fail "closing the main window ended the program"

note "a panel whose watcher has no host shows no icon either: closing the window still minimises it"
start_tray_watcher --no-host
wait_until 10 "the tray icon registers with the watcher" tray_registered
tray_click 'Open quilby Sync'
wait_until 10 "the main window has the keyboard focus" window_focused 'quilby Sync'
xdotool key alt+F4
wait_until 10 "the main window is minimised" window_minimised 'quilby Sync'
program_running || fail "closing the main window ended the program"

note "the desktop's Quit on the program ends it with 0"
gdbus call --session -d app.quilby.sync -o /app/quilby/sync -m org.gtk.Actions.Activate quit '[]' '{}' \
  >/dev/null 2>"$E2E_DIR/quit.log" || fail "the application took no quit action: $(cat "$E2E_DIR/quit.log")"
wait_program_exit 20
[ "$PROGRAM_STATUS" -eq 0 ] || fail "the quit action ended the program with $PROGRAM_STATUS"
note "passed"
