#!/usr/bin/env bash
# Screenshots the real program's main window, for looking at the page by eye.
#   usage: dbus-run-session -- xvfb-run -a -s "-screen 0 1200x760x24" \
#            tests/pages/program-screenshot.sh BUILD_DIR OUT.png [STATE]
# STATE:
#   nothing-set-up   (the default) no game folder, not linked
#   linked           a game folder whose saved file was already sent, linked, uploading every
#                    5 minutes
#   linked-offline   as linked, but sending as soon as the game saves, with a saved file not
#                    sent yet: the first upload fails and the alert line shows
#   long-texts       as linked-offline, with a long unbroken folder path and a long account name
# The site address points at a closed local port: nothing leaves the machine.
# Needs only what scripts/setup installs: the picture is taken through GDK (python3-gi).
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
state=${3:-nothing-set-up}
case $state in
  nothing-set-up | linked | linked-offline | long-texts) ;;
  *) echo "unknown state: $state" >&2; exit 2 ;;
esac
tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../e2e/tools" && pwd)
# The system's Python, which has the GObject bindings (a Python first on PATH may not).
py=/usr/bin/python3

root=$(mktemp -d /tmp/quilby-shot-XXXXXX)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "program-screenshot: $*" >&2
  tail -n 20 "$root/program.log" >&2 2>/dev/null || true
  exit 1
}

export HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share
export XDG_CACHE_HOME=$root/home/.cache XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset COMPUTERNAME HOSTNAME
export WINEPREFIX=$root/no-wine QUILBY_SITE=http://127.0.0.1:9 NO_AT_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0
eval "$(printf 'quilby-shot' | gnome-keyring-daemon --unlock --components=secrets)"
[ -z "${GNOME_KEYRING_PID:-}" ] || pids+=("$GNOME_KEYRING_PID")
# The daemon takes its bus name after --unlock returns; asking before that would start a
# second, locked one through the bus.
keyring_up() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
for _ in $(seq 100); do keyring_up && break; sleep 0.1; done
keyring_up || fail "the keyring did not start"

# Texts that stand in the page only once it has shown the program's state.
wanted=()
if [ "$state" = nothing-set-up ]; then
  wanted+=("Forever was not found")
else
  game="$root/World of Warcraft/_forever_"
  account=Grimbold
  if [ "$state" = long-texts ]; then
    game="$root/Games/Installed_by_the_compatibility_layer_for_Windows_programs_2399150120/World_of_Warcraft/_forever_"
    account=Grimbold_the_Patient_Goldsmith
  fi
  saved="$game/WTF/Account/ADA/SavedVariables/QuilbyLedger.lua"
  mkdir -p "$game/Interface/AddOns/QuilbyLedger" "$(dirname "$saved")"
  printf '## Title: quilby Ledger\n## Version: 1.4.0\n' >"$game/Interface/AddOns/QuilbyLedger/QuilbyLedger.toc"
  printf 'QuilbyLedgerDB = {}\n' >"$saved"
  now=$(date +%s)
  touch -d "@$((now - 7200))" "$saved"
  schedule=5 uploaded="\"$saved\": \"$((now - 7200)):$(stat -c %s "$saved")\""
  wanted+=("Linked to $account")
  if [ "$state" != linked ]; then
    schedule=saved uploaded=''
    wanted+=("Could not reach")
  fi
  mkdir -p "$XDG_CONFIG_HOME/app.quilby.sync"
  cat >"$XDG_CONFIG_HOME/app.quilby.sync/settings.json" <<JSON
{
  "folder": "$game",
  "account_name": "$account",
  "schedule": "$schedule",
  "uploaded": { $uploaded },
  "last_sync": $((now - 300)),
  "last_message": "Sent 12 new records."
}
JSON
  printf 'qbk_screenshot' | secret-tool store --label upload-key.quilby-uploader service quilby-uploader user upload-key
fi

# An accessibility bus of our own, to read what the page shows as a screen reader would.
export AT_SPI_BUS_ADDRESS=unix:path=$root/a11y-bus
dbus-daemon --config-file=/usr/share/defaults/at-spi2/accessibility.conf \
  --address="$AT_SPI_BUS_ADDRESS" --nofork >"$root/a11y.log" 2>&1 &
pids+=("$!")
# A panel's tray host, as on a desktop with a tray.
"$build/tests/sni-watcher" >"$root/tray" 2>/dev/null &
pids+=("$!")
for _ in $(seq 100); do
  [ -S "$root/a11y-bus" ] && grep -qx ready "$root/tray" 2>/dev/null && break
  sleep 0.1
done
[ -S "$root/a11y-bus" ] || fail "the accessibility bus did not start"
grep -qx ready "$root/tray" 2>/dev/null || fail "the tray host did not start"

env -u NO_AT_BRIDGE "$build/quilby-sync" >"$root/program.log" 2>&1 &
pids+=("$!")
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^quilby Sync$' | head -n1) ||
  fail "the main window did not show"
# The page has shown the program's state...
"$py" "$tools/desktop.py" wait-text 'quilby Sync' 60 "${wanted[@]}" || fail "the page did not show its state"
# ...and the window holds a painted picture that no longer changes.
"$py" - "$window" "$out" <<'PY' || fail "the window was not painted"
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

Gdk.init([])
window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[1]))


def grab():
    _, _, width, height = window.get_geometry()
    picture = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
    return picture, picture.get_pixels() if picture else None


def uniform(picture, pixels):
    first = pixels[: picture.get_n_channels()] * picture.get_width()
    row = picture.get_width() * picture.get_n_channels()
    return all(pixels[y * picture.get_rowstride():][:row] == first for y in range(picture.get_height()))


deadline = time.monotonic() + 30
before = None
while time.monotonic() < deadline:
    picture, pixels = grab()
    if picture is not None and not uniform(picture, pixels) and pixels == before:
        picture.savev(sys.argv[2], "png", [], [])
        sys.exit(0)
    before = pixels
    time.sleep(0.25)
sys.exit(1)
PY
echo "$out"
