# Common ground of the end-to-end scenarios. Each tests/e2e/*_test.sh sources this file and
# runs with the built program's path as $1, inside the test session: a private D-Bus session
# with an unlocked Secret Service, and an X display (Xvfb). Everything a scenario starts is
# stopped on exit; every wait is a bounded poll.
set -euo pipefail

E2E_PROGRAM=$(realpath "${1:?usage: $0 path/to/quilby-sync}")
E2E_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/tools" && pwd)
E2E_SITE_BIN=${QUILBY_E2E_SITE:-$(dirname "$E2E_PROGRAM")/tests/e2e_fake_site}
E2E_WATCHER_BIN=${QUILBY_E2E_WATCHER:-$(dirname "$E2E_PROGRAM")/tests/sni-watcher}
# The system's Python, which has the GObject bindings (a Python first on PATH may not).
E2E_PY=/usr/bin/python3

E2E_DIR=$(mktemp -d /tmp/quilby-e2e-XXXXXX)
E2E_PIDS=()
PROGRAM_PID=''
WATCHER_PID=''
SETTINGS=''
E2E_ACCESSIBLE=0

note() { printf '[%s] %s\n' "$(date +%T.%3N)" "$*"; }

# Stops everything this scenario started (newest first); keeps the folder when it failed.
e2e_cleanup() {
  local rc=$?
  local i
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${E2E_PIDS[i]}" 2>/dev/null || true
  done
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    wait_gone "${E2E_PIDS[i]}" 10 || kill -9 "${E2E_PIDS[i]}" 2>/dev/null || true
  done
  secret-tool clear service quilby-uploader user upload-key 2>/dev/null || true
  if [ "$rc" -eq 0 ]; then
    rm -rf "$E2E_DIR"
  else
    note "scenario failed; its files are kept in $E2E_DIR"
  fi
}
trap e2e_cleanup EXIT

fail() {
  note "FAIL: $*"
  {
    echo "--- program output"; cat "$E2E_DIR/program.log" 2>/dev/null | tail -n 60
    echo "--- requests to the site"; head -qn1 "$E2E_DIR"/site-log/*.head 2>/dev/null
    echo "--- addresses opened"; cat "$E2E_DIR/opened" 2>/dev/null
  } >&2
  exit 1
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (not within ${seconds}s)"
    sleep 0.1
  done
}

# wait_gone PID SECONDS: true once the process has ended.
wait_gone() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# start_bg NAME COMMAND...: runs COMMAND in the background, output in $E2E_DIR/NAME.log.
start_bg() {
  local name=$1
  shift
  "$@" >"$E2E_DIR/$name.log" 2>&1 &
  E2E_PIDS+=("$!")
}

bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}

# --- the user's environment ---------------------------------------------------------------

# A fresh home and XDG folders, the fake opener first on PATH, a fixed computer name.
make_home() {
  export HOME=$E2E_DIR/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$E2E_DIR/bin"
  ln -s "$E2E_TOOLS/xdg-open" "$E2E_DIR/bin/xdg-open"
  export PATH=$E2E_DIR/bin:$PATH
  export E2E_OPENED=$E2E_DIR/opened
  : >"$E2E_OPENED"
  export COMPUTERNAME='E2E Box'
  SETTINGS=$XDG_CONFIG_HOME/app.quilby.sync/settings.json
  secret-tool clear service quilby-uploader user upload-key 2>/dev/null || true
}

UNLINKED_MARKER='-- quilby Sync (the optional Windows app) rewrites this file to tell the addon it is set up on this computer.'

# A Wine prefix with the game installed, as the game's installer leaves it, with the addon
# and one account's saved file (written an hour ago). The prefix is $WINEPREFIX; given a
# folder, the prefix is made there (a launcher's place) and WINEPREFIX is left unset.
make_game() {
  local prefix=${1:-$E2E_DIR/wine}
  if [ $# -eq 0 ]; then export WINEPREFIX=$prefix; else unset WINEPREFIX; fi
  mkdir -p "$prefix/drive_c" "$prefix/dosdevices"
  ln -s ../drive_c "$prefix/dosdevices/c:"
  cat >"$prefix/system.reg" <<'EOF'
WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Wow6432Node\\Blizzard Entertainment\\World of Warcraft] 1797240156
#time=1dd8baca806c90c
"InstallPath"="C:\\Program Files (x86)\\World of Warcraft\\"
EOF
  GAME=$prefix/dosdevices/c:/Program\ Files\ \(x86\)/World\ of\ Warcraft/_forever_
  ADDON=$GAME/Interface/AddOns/QuilbyLedger
  SAVED=$GAME/WTF/Account/E2EACCOUNT/SavedVariables/QuilbyLedger.lua
  SYNC_APP=$ADDON/SyncApp.lua
  mkdir -p "$ADDON" "$(dirname "$SAVED")"
  printf '## Interface: 11508\n## Title: quilby Ledger\n## Version: 1.4.2\n## SavedVariables: QuilbyLedgerDB\n\nSyncApp.lua\nQuilbyLedger.lua\n' \
    >"$ADDON/QuilbyLedger.toc"
  printf '%s\n%s\n' "$UNLINKED_MARKER" 'QuilbySyncApp = nil' >"$SYNC_APP"
  game_saves 1
  touch -d '1 hour ago' "$SAVED"
}

# The game writes its saved file anew, as it does at log-out, holding $1 mail entries.
game_saves() {
  local i
  {
    printf 'QuilbyLedgerDB = {\n\t["mail"] = {\n'
    for ((i = 1; i <= $1; i++)); do
      printf '\t\t{ ["item"] = %d, ["count"] = %d, ["price"] = %d },\n' $((12360 + i)) "$i" $((91500 + 10 * i))
    done
    printf '\t},\n}\n'
  } >"$SAVED"
}

# Settings as a user's earlier runs left them; $1 is the JSON text.
write_settings() {
  mkdir -p "$(dirname "$SETTINGS")"
  printf '%s' "$1" >"$SETTINGS"
}

# A linked user: the key in the Secret Service ($1), the settings of earlier runs, which
# uploaded the saved file as it is now, and the marker that they left for the addon.
make_linked() {
  store_key "$1"
  printf '%s\n%s\n' '-- Written by quilby Sync so the addon knows the app is set up on this computer.' \
    "QuilbySyncApp = { version = \"0.3.0\", seen = $(($(date +%s) - 100)), uploaded = 1797200000 }" >"$SYNC_APP"
  write_settings "$(printf '{\n  "folder": "%s",\n  "account_name": "Tester",\n  "device": "E2E Box",\n  "paused": false,\n  "schedule": "saved",\n  "uploaded": {\n    "%s": "%s"\n  },\n  "last_sync": 1797200000,\n  "last_message": "2 new records uploaded.",\n  "hotkey": null,\n  "hotkey_keys": null\n}' \
    "$GAME" "$SAVED" "$(stat -c %Y:%s "$SAVED")")"
}

store_key() {
  printf '%s' "$1" | secret-tool store --label=upload-key.quilby-uploader service quilby-uploader user upload-key
}

stored_key() { secret-tool lookup service quilby-uploader user upload-key; }
no_stored_key() { ! secret-tool lookup service quilby-uploader user upload-key >/dev/null 2>&1; }

# --- the fake site ----------------------------------------------------------------------------

start_site() {
  mkdir -p "$E2E_DIR/site-answers" "$E2E_DIR/site-log"
  start_bg site "$E2E_SITE_BIN" "$E2E_DIR/site-answers" "$E2E_DIR/site-log" "$E2E_DIR/site-address"
  wait_until 10 "the fake site starts" test -s "$E2E_DIR/site-address"
  QUILBY_SITE=$(cat "$E2E_DIR/site-address")
  export QUILBY_SITE
}

# answer METHOD PATH STATUS [BODY]: what the site answers from now on.
answer() {
  local file=$E2E_DIR/site-answers/$1$2
  mkdir -p "$(dirname "$file")"
  printf '%s\n%s' "$3" "${4:-}" >"$file.tmp"
  mv "$file.tmp" "$file"
}

# requests METHOD PATH: the head files of the requests to PATH (query ignored), oldest first.
requests() {
  local head
  for head in "$E2E_DIR"/site-log/*.head; do
    [ -e "$head" ] || continue
    case $(head -n1 "$head") in
      "$1 $2" | "$1 $2?"*) echo "$head" ;;
    esac
  done
}
request_count() { requests "$1" "$2" | wc -l; }
# request N METHOD PATH: the head file of the Nth request to PATH.
request() {
  local heads
  mapfile -t heads < <(requests "$2" "$3")
  [ "${#heads[@]}" -ge "$1" ] || fail "no request $1 to $2 $3"
  echo "${heads[$1 - 1]}"
}
has_requests() { [ "$(request_count "$1" "$2")" -ge "$3" ]; }
# request_with_body METHOD PATH FILE: the head file of the first request to PATH whose body
# is FILE's bytes.
request_with_body() {
  local head
  while read -r head; do
    cmp -s "${head%.head}.body" "$3" && { echo "$head"; return 0; }
  done < <(requests "$1" "$2")
  return 1
}
# header HEADFILE NAME: the value of one header of a logged request.
header() { grep -i -m1 "^$2: " "$1" | cut -d' ' -f2- | tr -d '\r'; }

# --- the desktop ------------------------------------------------------------------------------

# A panel's tray watcher, so the program's tray icon registers and its menu can be clicked.
# With --no-host, the watcher of a panel that shows no icons.
start_tray_watcher() {
  "$E2E_WATCHER_BIN" "$@" >"$E2E_DIR/tray-items" 2>"$E2E_DIR/watcher.log" &
  WATCHER_PID=$!
  E2E_PIDS+=("$WATCHER_PID")
  wait_until 10 "the tray watcher starts" grep -qx ready "$E2E_DIR/tray-items"
}

# The panel that holds the tray watcher ends.
stop_tray_watcher() {
  kill "$WATCHER_PID"
  wait_gone "$WATCHER_PID" 10 || fail "the tray watcher does not end"
}

# The desktop of the scenarios: a window manager (which focuses new windows and closes the
# focused one on Alt+F4), the accessibility bus (a screen reader's view of the windows), the
# tray watcher, and a notification server with a monitor on what is sent to it. With
# "no-tray", a desktop that shows no tray icons: no tray watcher (and, as ever, no X11 tray).
start_desktop() {
  E2E_ACCESSIBLE=1
  start_bg window-manager openbox --sm-disable
  wait_until 10 "the window manager starts" window_manager_running
  # An accessibility bus of this scenario's own: the session's may belong to a launcher that
  # another test's WebKit started and that goes away with it.
  export AT_SPI_BUS_ADDRESS=unix:path=$E2E_DIR/a11y-bus
  start_bg a11y dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf \
    --address="$AT_SPI_BUS_ADDRESS" --nofork --print-address
  start_bg notifications env NO_AT_BRIDGE=1 /usr/lib/notification-daemon/notification-daemon
  start_bg notify-monitor dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'"
  [ "${1:-}" == no-tray ] || start_tray_watcher
  wait_until 10 "the accessibility bus starts" test -S "$E2E_DIR/a11y-bus"
  wait_until 10 "the notification server starts" bus_has org.freedesktop.Notifications
  wait_until 10 "the notification monitor starts" grep -q 'member=NameAcquired' "$E2E_DIR/notify-monitor.log"
}

window_manager_running() { xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }

ui() { "$E2E_PY" "$E2E_TOOLS/desktop.py" "$@"; }

window_shown() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
window_hidden() { ! window_shown "$1"; }
# Minimised (iconic), not withdrawn: the window manager still lists it.
window_minimised() {
  local id
  for id in $(xdotool search --name "^$1\$" 2>/dev/null); do
    xprop -id "$id" WM_STATE 2>/dev/null | grep -q 'window state: Iconic' && return 0
  done
  return 1
}
# The window that has the keyboard focus is the one with this title.
window_focused() {
  local focused
  focused=$(xdotool getwindowfocus 2>/dev/null) || return 1
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -qx "$focused"
}

tray_registered() { [ "$(tray_item_count)" -ge 1 ]; }
tray_item_count() { grep -cv '^ready$' "$E2E_DIR/tray-items" || true; }
tray_click() { ui tray-click "$E2E_DIR/tray-items" "$1"; }
# A panel's click on the icon itself, as the item method it calls: Activate for the left button
# (x and y are the click point on the screen, where the program opens its menu).
tray_icon_click() {
  local bus path
  read -r bus path < <(grep -v '^ready$' "$E2E_DIR/tray-items" | tail -n1)
  gdbus call --session -d "$bus" -o "$path" -m "org.kde.StatusNotifierItem.$1" -- 10 10 >/dev/null 2>"$E2E_DIR/icon-click.log" ||
    fail "the tray icon refused $1: $(cat "$E2E_DIR/icon-click.log")"
}

no_menu_shown() { ! ui menu >/dev/null 2>&1; }

# The notifications sent so far, one "title|text" line each.
notifications() {
  awk '/member=Notify$/ { n = 1; next }
       n > 0 && /^   (string|uint32) / {
         v = $0; sub(/^   (string|uint32) /, "", v); gsub(/^"|"$/, "", v); f[++n] = v
         if (n == 6) { print f[5] "|" f[6]; n = 0 }
       }' "$E2E_DIR/notify-monitor.log"
}
notified() { notifications | grep -qxF "$1|$2"; }

# --- the program ------------------------------------------------------------------------------

# How long, in seconds, the program waits for a tray to show its icon before it counts as none.
TRAY_GRACE=10

# start_program [ARGS...]: the user starts quilby Sync; it keeps running in the background.
# Its windows are on the accessibility bus when start_desktop started one.
start_program() {
  if [ "$E2E_ACCESSIBLE" == 1 ]; then
    env -u NO_AT_BRIDGE "$E2E_PROGRAM" "$@" >>"$E2E_DIR/program.log" 2>&1 &
  else
    "$E2E_PROGRAM" "$@" >>"$E2E_DIR/program.log" 2>&1 &
  fi
  PROGRAM_PID=$!
  E2E_PIDS+=("$PROGRAM_PID")
}

program_running() { kill -0 "$PROGRAM_PID" 2>/dev/null; }

# wait_program_exit SECONDS: waits for the program to end; its exit status is then in
# PROGRAM_STATUS. (Not in a subshell: only this shell can collect its child's status.)
wait_program_exit() {
  wait_gone "$PROGRAM_PID" "$1" || fail "the program is still running after $1 s"
  PROGRAM_STATUS=0
  wait "$PROGRAM_PID" || PROGRAM_STATUS=$?
}

# The program is up: its tray icon has registered. Fails at once when the program ended.
wait_program_ready() {
  local deadline=$((SECONDS + 60))
  until tray_registered; do
    program_running || fail "the program ended at start-up"
    [ "$SECONDS" -lt "$deadline" ] || fail "the tray icon registers (not within 60s)"
    sleep 0.1
  done
}
