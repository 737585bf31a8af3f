#!/usr/bin/env bash
# Memory of the running program and its WebKit helper processes, idle, with the main window
# hidden. Runs the given program (default: build-release/quilby-sync) in a private D-Bus
# session under Xvfb with a throwaway home, waits for the page to load, hides the window
# as minimising does, lets it settle, then prints RSS, PSS and private memory of each process (kB).
#
#   bench/idle_memory.sh [program] [settle seconds]
set -euo pipefail
if [ -z "${QUILBY_BENCH_INNER:-}" ]; then
  program=$(realpath "${1:-build-release/quilby-sync}")
  exec env QUILBY_BENCH_INNER=1 dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" \
    bash "$0" "$program" "${2:-30}" 2>/dev/null
fi
program=$1
settle=$2
root=$(mktemp -d /tmp/quilby-bench-XXXXXX)
export HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share
export XDG_CACHE_HOME=$root/home/.cache XDG_RUNTIME_DIR=$root/runtime NO_AT_BRIDGE=1
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

"$program" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$root"' EXIT

window=""
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^quilby Sync$' 2>/dev/null || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the main window never showed" >&2; exit 1; }
sleep 3                        # the page loads
xdotool windowunmap --sync "$window"   # without a window manager, the same as minimising
sleep "$settle"

total_rss=0 total_pss=0 total_uss=0
printf '%-24s %10s %10s %10s\n' process rss_kB pss_kB private_kB
for p in $pid $(pgrep -P $pid); do
  name=$(basename "$(readlink /proc/$p/exe)")
  rss=$(awk '/^Rss:/ {print $2}' /proc/$p/smaps_rollup)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup)
  uss=$(awk '/^Private_(Clean|Dirty):/ {n += $2} END {print n}' /proc/$p/smaps_rollup)
  printf '%-24s %10s %10s %10s\n' "$name" "$rss" "$pss" "$uss"
  total_rss=$((total_rss + rss)) total_pss=$((total_pss + pss)) total_uss=$((total_uss + uss))
done
printf '%-24s %10s %10s %10s\n' total "$total_rss" "$total_pss" "$total_uss"
