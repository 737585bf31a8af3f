#!/usr/bin/env bash
# Screenshots the real program's main window, for looking at the page by eye.
#   usage: dbus-run-session -- xvfb-run -a -s "-screen 0 1200x760x24" \
#            tests/pages/program-screenshot.sh BUILD_DIR OUT.png [nothing-set-up|linked]
# "linked" stores an upload key and a settings file with a game folder whose saved file was
# already sent, so the window shows a linked computer that uploads every 5 minutes. The site
# address points at a closed local port: nothing leaves the machine.
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
state=${3:-nothing-set-up}

root=$(mktemp -d /tmp/quilby-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

export HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share
export XDG_CACHE_HOME=$root/home/.cache XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset COMPUTERNAME HOSTNAME
export WINEPREFIX=$root/no-wine QUILBY_SITE=http://127.0.0.1:9 NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0
eval "$(printf 'quilby-shot' | gnome-keyring-daemon --unlock --components=secrets)"
[ -z "${GNOME_KEYRING_PID:-}" ] || pids+=("$GNOME_KEYRING_PID")

if [ "$state" = linked ]; then
  game="$root/World of Warcraft/_forever_"
  saved="$game/WTF/Account/ADA/SavedVariables/QuilbyLedger.lua"
  mkdir -p "$game/Interface/AddOns/QuilbyLedger" "$(dirname "$saved")"
  printf '## Title: quilby Ledger\n## Version: 1.4.0\n' >"$game/Interface/AddOns/QuilbyLedger/QuilbyLedger.toc"
  printf 'QuilbyLedgerDB = {}\n' >"$saved"
  now=$(date +%s)
  touch -d "@$((now - 7200))" "$saved"
  mkdir -p "$XDG_CONFIG_HOME/app.quilby.sync"
  cat >"$XDG_CONFIG_HOME/app.quilby.sync/settings.json" <<JSON
{
  "folder": "$game",
  "account_name": "Grimbold",
  "schedule": "5",
  "uploaded": { "$saved": "$((now - 7200)):$(stat -c %s "$saved")" },
  "last_sync": $((now - 300)),
  "last_message": "Sent 12 new records."
}
JSON
  printf 'qbk_screenshot' | secret-tool store --label upload-key.quilby-uploader service quilby-uploader user upload-key
fi

# A panel's tray host: the program does not start without one.
"$build/tests/sni-watcher" >"$root/tray" 2>/dev/null &
pids+=("$!")
for _ in $(seq 100); do grep -qx ready "$root/tray" 2>/dev/null && break; sleep 0.1; done

"$build/quilby-sync" >"$root/program.log" 2>&1 &
pids+=("$!")
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^quilby Sync$' | head -n1)
# Give the page its first Status record.
sleep 3
import -window "$window" "$out"
echo "$out"
