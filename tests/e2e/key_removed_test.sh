#!/usr/bin/env bash
# The user removed this computer on the site: the next upload gets 401, the key is deleted and
# the main window comes forward with the removal message.
source "$(dirname "$0")/lib.sh"

TOKEN=qbk_e2e_removed_Q7d
make_home
make_game
make_linked "$TOKEN"
start_site
answer GET /static/downloads/version.txt 200 '1.4.2'
answer GET /api/v1/sync/prices 200 '{"at":1797240000,"house":"Old Blanchy-Horde","prices":{}}'
answer POST /api/v1/ledger/upload 401 '{"error":"Unknown upload key."}'
start_desktop

start_program --hidden
wait_program_ready
window_hidden 'quilby Sync' || fail "the main window is shown after a start with --hidden"
[ "$(stored_key)" == "$TOKEN" ] || fail "the key is not in the Secret Service at start"

note "the game writes the saved file; the site answers the upload with 401"
game_saves 2
wait_until 30 "the changed saved file is uploaded" request_with_body POST /api/v1/ledger/upload "$SAVED"
[ "$(header "$(request 1 POST /api/v1/ledger/upload)" Authorization)" == "Bearer $TOKEN" ] ||
  fail "upload without the key"
wait_until 20 "the key is gone from the Secret Service" no_stored_key
wait_until 20 "the main window comes forward" window_shown 'quilby Sync'
ui wait-text 'quilby Sync' 30 \
  'This computer was removed from your quilby account. Link it again to keep uploading.' 'Not linked' ||
  fail "the main window does not show the removal"
program_running || fail "the program ended"

account_cleared() {
  "$E2E_PY" -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(s["account_name"] is not None)' "$SETTINGS"
}
account_cleared || fail "settings.json still names the account: $(cat "$SETTINGS")"

note "the worker's next pass tells the addon that the app is no longer linked, and sends nothing"
sync_app_unlinked() { cmp -s "$SYNC_APP" <(printf '%s\n%s\n' "$UNLINKED_MARKER" 'QuilbySyncApp = nil'); }
wait_until 30 "SyncApp.lua holds the unlinked text" sync_app_unlinked
[ "$(request_count POST /api/v1/ledger/upload)" -eq 1 ] || fail "an upload was sent without a key"
note "passed"
