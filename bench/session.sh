# Runs inside dbus-run-session: an unlocked Secret Service and a virtual display for one
# benchmark script (which makes its own throwaway home).
set -euo pipefail
root=$(mktemp -d /tmp/quilby-bench-XXXXXX)
# The document portal mounts itself under the runtime folder; it has to go before the folder.
trap 'kill ${GNOME_KEYRING_PID:-} 2>/dev/null || true
      fusermount3 -uz "$root/runtime/doc" 2>/dev/null || true
      rm -rf "$root" || true' EXIT
export HOME=$root/home XDG_RUNTIME_DIR=$root/runtime
mkdir -p "$HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WINEPREFIX QUILBY_SITE COMPUTERNAME HOSTNAME http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
eval "$(printf 'quilby-bench' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
# The program alone: no accessibility bridge, as on a desktop without assistive tools.
export NO_AT_BRIDGE=1
# Services that the desktop starts on demand (the portal that GtkApplication asks at start-up)
# run in this session's home and on its display, as they would on a desktop.
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c \
  'dbus-update-activation-environment HOME XDG_RUNTIME_DIR DISPLAY XAUTHORITY && exec bash "$@"' bash "$@"
