#!/usr/bin/env bash
# A linked user whose log-in entry starts the program hidden: the tray menu, a left click on the
# tray icon (the main window and the menu), the search hotkey, a second start, closing the main
# window, "Sync now" from the tray with its notification, the panel ending with the main window
# hidden (back within the grace period, or not), and Quit from the left click's menu.
source "$(dirname "$0")/lib.sh"

TOKEN=qbk_e2e_tray_7Hc1x
make_home
make_game
make_linked "$TOKEN"
start_site
answer GET /static/downloads/version.txt 200 '1.4.2'
answer POST /api/v1/ledger/upload 200 '{"new":3,"total":40}'
answer GET /api/v1/sync/prices 200 '{"at":1797240000,"house":"Old Blanchy-Horde","prices":{}}'
start_desktop

note "start from the log-in entry: in the tray only"
start_program --hidden
wait_program_ready
expected_menu=$'Open quilby Sync\nSync now\n-\nSearch quilby\nMy market\nDeals\nPrice movers\n-\nMy ledger\nMy auctions\nMy watchlist\nPrice alerts\n-\nQuit'
menu=$(ui tray-items "$E2E_DIR/tray-items" | cut -f2)
[ "$menu" == "$expected_menu" ] || fail "unexpected tray menu:"$'\n'"$menu"
window_hidden 'quilby Sync' || fail "the main window is shown after a start with --hidden"

note "a left click on the tray icon brings the main window forward and opens the menu"
tray_icon_click Activate
wait_until 20 "the main window comes forward" window_shown 'quilby Sync'
wait_until 10 "the main window has the keyboard focus" window_focused 'quilby Sync'
# Still open once the window has come forward: the window took neither its place nor its grab.
shown=$(ui menu) || fail "no menu is open after the left click"
[ "$shown" == "$expected_menu" ] || fail "the left click's menu is not the tray menu:"$'\n'"$shown"
xdotool key Escape
wait_until 10 "Escape closes the menu" no_menu_shown
window_focused 'quilby Sync' || fail "closing the menu took the focus from the main window"
xdotool key alt+F4
wait_until 10 "the main window hides again" window_hidden 'quilby Sync'

note "the search hotkey opens the search box; Enter opens the site's search"
xdotool key --clearmodifiers ctrl+alt+shift+f
wait_until 20 "the hotkey opens the search box" window_shown 'Search quilby'
ui wait-text 'Search quilby' 20 'Search quilby for an item' || fail "the search box shows no page"
ui wait-typing 'Search quilby' 20 || fail "the search field has no keyboard focus"
xdotool type --delay 15 '  Arcanite   Bar '
xdotool key Return
wait_until 10 "the site's item search is opened" grep -qxF "$QUILBY_SITE/search?q=Arcanite%20Bar" "$E2E_OPENED"
wait_until 10 "the search box is hidden after the search" window_hidden 'Search quilby'

note "a second start with --hidden brings the running copy's window forward"
rc=0
timeout 30 env -u NO_AT_BRIDGE "$E2E_PROGRAM" --hidden >>"$E2E_DIR/second-start.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second start ended with $rc: $(cat "$E2E_DIR/second-start.log")"
wait_until 20 "the main window comes forward" window_shown 'quilby Sync'
wait_until 10 "the main window has the keyboard focus" window_focused 'quilby Sync'
[ "$(xdotool search --onlyvisible --name '^quilby Sync$' | wc -l)" -eq 1 ] || fail "more than one main window"
[ "$(tray_item_count)" -eq 1 ] || fail "the second start made a tray icon of its own"
program_running || fail "the first copy ended"
ui wait-text 'quilby Sync' 30 'Linked to Tester' "$GAME" || fail "the main window does not show the linked state"

note "closing the main window (Alt+F4) only hides it"
xdotool key alt+F4
wait_until 10 "the main window hides" window_hidden 'quilby Sync'
! window_minimised 'quilby Sync' || fail "the main window was minimised although the tray shows the icon"
program_running || fail "closing the main window ended the program"

note "Sync now from the tray uploads and notifies"
tray_click 'Sync now'
wait_until 30 "the tray's upload reaches the site" has_requests POST /api/v1/ledger/upload 1
upload=$(request 1 POST /api/v1/ledger/upload)
[ "$(header "$upload" Authorization)" == "Bearer $TOKEN" ] || fail "upload without the key"
cmp -s "${upload%.head}.body" "$SAVED" || fail "the upload's body is not the saved file's bytes"
wait_until 20 "the notification is shown" notified 'quilby Sync' '3 new records sent to your ledger.'
window_hidden 'quilby Sync' || fail "the tray's upload brought the main window forward"

note "a site page from the tray opens in the browser"
tray_click 'My auctions'
wait_until 10 "My auctions is opened" grep -qxF "$QUILBY_SITE/ledger/auctions" "$E2E_OPENED"

note "Open quilby Sync from the tray"
tray_click 'Open quilby Sync'
wait_until 20 "the main window comes forward" window_shown 'quilby Sync'
ui wait-text 'quilby Sync' 30 '3 new records uploaded.' || fail "the main window does not show the tray's upload"

note "the panel starts again within the grace period: the main window stays hidden"
xdotool key alt+F4
wait_until 10 "the main window hides" window_hidden 'quilby Sync'
stop_tray_watcher
start_tray_watcher
wait_until 10 "the tray icon registers with the panel started again" tray_registered
sleep "$((TRAY_GRACE + 5))"
window_hidden 'quilby Sync' || fail "the main window showed although the panel was back within the grace period"
program_running || fail "the program ended with the panel"

note "the panel goes away for good: once the grace period is over, the main window shows"
stop_tray_watcher
wait_until "$((TRAY_GRACE + 30))" "the main window shows" window_shown 'quilby Sync'
wait_until 10 "the main window has the keyboard focus" window_focused 'quilby Sync'

note "Quit in the left click's menu ends the program with 0"
start_tray_watcher
wait_until 10 "the tray icon registers with the panel started again" tray_registered
tray_icon_click Activate
wait_until 10 "the left click opens the menu" ui menu
ui menu-click Quit
wait_program_exit 20
[ "$PROGRAM_STATUS" -eq 0 ] || fail "Quit ended the program with $PROGRAM_STATUS"
note "passed"
