#!/usr/bin/env bash
# A new user: the first start finds the game in Steam's Proton prefix, linking in the
# browser, the first upload, the game saving its file while the program runs, the addon's
# SyncApp.lua, and Quit.
source "$(dirname "$0")/lib.sh"

TOKEN=qbk_e2e_9f3Kq2LmT0
make_home
# As Steam keeps it, with no WINEPREFIX and no ~/.wine: the game in a Proton prefix, and
# ~/.steam/steam a link to Steam's folder, through which the prefix is reached first.
mkdir -p "$HOME/.steam" "$XDG_DATA_HOME/Steam"
ln -s "$XDG_DATA_HOME/Steam" "$HOME/.steam/steam"
make_game "$HOME/.steam/steam/steamapps/compatdata/2243250/pfx"
start_site
answer GET /static/downloads/version.txt 200 '1.4.2'
answer POST /api/v1/link/token 200 "{\"token\":\"$TOKEN\",\"user\":\"Tester\",\"name\":\"E2E Box\"}"
answer POST /api/v1/ledger/upload 200 '{"new":3,"total":3,"addon_version":"1.4.2","loot":{"on":true,"sources":2}}'
answer GET /api/v1/sync/prices 200 '{"at":1797240000,"house":"Old Blanchy-Horde","prices":{"2589":[120],"12360":[91500,88000,70000,65000,1],"abc":[5]}}'
start_desktop

note "first start: the game is found and stored, the main window is shown"
start_program
wait_program_ready
wait_until 60 "the main window is shown" window_shown 'quilby Sync'
expected_settings=$(printf '{\n  "folder": "%s",\n  "account_name": null,\n  "device": null,\n  "paused": false,\n  "schedule": null,\n  "uploaded": {},\n  "last_sync": null,\n  "last_message": null,\n  "hotkey": null,\n  "hotkey_keys": null\n}' "$GAME")
settings_bytes_are() { cmp -s "$SETTINGS" <(printf '%s' "$1"); }
wait_until 20 "settings.json holds the found folder in the saved form" settings_bytes_are "$expected_settings"
ui wait-text 'quilby Sync' 30 "$GAME" 'Not linked' 'Waiting for steps 1 and 2' || fail "the main window does not show the game folder"

note "browser linking without a browser to open ends at once, pointing to the code"
echo 3 >"$E2E_OPENED.fail"
ui click 'quilby Sync' 'Link this computer' || fail "no link button"
ui wait-text 'quilby Sync' 20 'Could not open your browser. Use Link with a code instead.' 'Not linked' ||
  fail "a browser that could not be opened does not end the attempt"
rm "$E2E_OPENED.fail"
: >"$E2E_OPENED"

note "browser linking from the main window"
ui click 'quilby Sync' 'Link this computer' || fail "no link button"
wait_until 20 "the link page is opened in the browser" grep -q '/link?' "$E2E_OPENED"
link_url=$(grep -m1 '/link?' "$E2E_OPENED")
[[ $link_url =~ ^${QUILBY_SITE}/link\?challenge=([A-Za-z0-9_-]{43})\&port=([0-9]+)\&state=([A-Za-z0-9_-]{24})\&name=E2E%20Box$ ]] ||
  fail "unexpected link page address: $link_url"
challenge=${BASH_REMATCH[1]}
wait_until 30 "the browser gets the linked page" test -s "$E2E_OPENED.status"
[ "$(cat "$E2E_OPENED.status")" == 200 ] && grep -q 'This computer is linked' "$E2E_OPENED.page" ||
  fail "the loopback listener did not answer the browser with the linked page"

wait_until 30 "the code is traded for the key" has_requests POST /api/v1/link/token 1
token_request=$(request 1 POST /api/v1/link/token)
token_body=$(cat "${token_request%.head}.body")
[[ $token_body =~ ^\{\"code\":\"c0de\",\"verifier\":\"([A-Za-z0-9_-]{64})\"\}$ ]] || fail "unexpected token request: $token_body"
proof=$(printf '%s' "${BASH_REMATCH[1]}" | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=')
[ "$proof" == "$challenge" ] || fail "the verifier does not match the challenge of the link page"

key_is_stored() { [ "$(stored_key)" == "$TOKEN" ]; }
wait_until 30 "the key is in the Secret Service" key_is_stored
ui wait-text 'quilby Sync' 30 'Linked to Tester' \
  'This computer is called E2E Box on your account page. It can upload your addon file and nothing else.' ||
  fail "the main window does not show the linked account"

wait_until 30 "the first forced upload reaches the site" has_requests POST /api/v1/ledger/upload 1
upload=$(request 1 POST /api/v1/ledger/upload)
[ "$(header "$upload" Authorization)" == "Bearer $TOKEN" ] || fail "upload without the key: $(cat "$upload")"
[ "$(header "$upload" Content-Type)" == "text/plain" ] || fail "upload with the wrong type: $(cat "$upload")"
[ "$(header "$upload" User-Agent)" == "quilby-uploader/0.3.0" ] || fail "upload with the wrong agent: $(cat "$upload")"
cmp -s "${upload%.head}.body" "$SAVED" || fail "the upload's body is not the saved file's bytes"
ui wait-text 'quilby Sync' 30 '3 new records uploaded.' || fail "the main window does not show the upload"

note "the game writes the saved file; the worker sends it"
game_saves 2
wait_until 25 "the changed saved file is uploaded" request_with_body POST /api/v1/ledger/upload "$SAVED"
upload=$(request_with_body POST /api/v1/ledger/upload "$SAVED")
[ "$(header "$upload" Authorization)" == "Bearer $TOKEN" ] || fail "second upload without the key"

# The marker names the last upload, and the price table follows the site's prices.
sync_app_current() {
  local last_sync
  last_sync=$("$E2E_PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["last_sync"])' "$SETTINGS") || return 1
  [ "$(sed -n 1p "$SYNC_APP")" == '-- Written by quilby Sync so the addon knows the app is set up on this computer.' ] &&
    [[ $(sed -n 2p "$SYNC_APP") =~ ^QuilbySyncApp\ =\ \{\ version\ =\ \"0\.3\.0\",\ seen\ =\ [0-9]+,\ uploaded\ =\ ${last_sync}\ \}$ ]] &&
    [ "$(sed -n 3p "$SYNC_APP")" == 'QuilbyPrices = { at = 1797240000, house = "Old Blanchy-Horde", p = {[12360]={91500,88000,70000,65000},[2589]={120},} }' ] &&
    [ "$(wc -l <"$SYNC_APP")" -eq 3 ]
}
wait_until 30 "SyncApp.lua holds the marker and the price table" sync_app_current
has_requests GET /api/v1/sync/prices 1 || fail "no price request"
[ "$(header "$(request 1 GET /api/v1/sync/prices)" Authorization)" == "Bearer $TOKEN" ] ||
  fail "price request without the key"

note "Quit from the tray ends the program with 0 and leaves settings.json intact"
before=$(cat "$SETTINGS")
tray_click 'Quit'
wait_program_exit 20
[ "$PROGRAM_STATUS" -eq 0 ] || fail "Quit ended the program with $PROGRAM_STATUS"
[ "$(cat "$SETTINGS")" == "$before" ] || fail "settings.json changed on the way out"
"$E2E_PY" - "$SETTINGS" "$GAME" "$SAVED" <<'EOF' || fail "settings.json is not what the session left: $(cat "$SETTINGS")"
import json, os, sys
path, game, saved = sys.argv[1:]
text = open(path, encoding="utf-8").read()
s = json.loads(text)
st = os.stat(saved)
assert list(s) == ["folder", "account_name", "device", "paused", "schedule", "uploaded",
                   "last_sync", "last_message", "hotkey", "hotkey_keys"], list(s)
assert s["folder"] == game and s["account_name"] == "Tester" and s["device"] == "E2E Box", s
assert s["uploaded"] == {saved: f"{int(st.st_mtime)}:{st.st_size}"}, s["uploaded"]
assert isinstance(s["last_sync"], int) and s["last_message"] == "3 new records uploaded.", s
assert text == json.dumps(s, indent=2, ensure_ascii=False), "not in the saved form"
EOF
note "passed"
