# Idle cost: a linked copy, hidden in the tray with the schedule "saved", left alone. Reports
# the CPU use of all its processes over the measuring time and their memory at its end, beside
# the CPU use over the same time of a minimal WebKitGTK page in a window never shown; then the
# memory of the same copy with its window shown, and of a minimal GTK process without a window
# and of a minimal WebKitGTK page shown.
build=$1
source tests/e2e/lib.sh "$build/quilby-sync"
source bench/measure.sh
seconds=${BENCH_IDLE_SECONDS:-300}
settle=${BENCH_SETTLE_SECONDS:-30}

make_home
make_game
make_linked qbk_bench_idle_4Rt
start_site
answer GET /static/downloads/version.txt 200 '1.4.2'
answer POST /api/v1/ledger/upload 200 '{"new":0}'
answer GET /api/v1/sync/prices 200 '{"at":1797240000,"house":"Old Blanchy-Horde","prices":{"2589":[120],"12360":[91500,88000]}}'
start_tray_watcher

start_program --hidden
wait_program_ready
window_hidden 'quilby Sync' || fail "the main window is shown"
# Beside it, measured over the same time: the minimal WebKitGTK program with its one page in a
# window that is never shown, as the engine ships (the floor of any hidden web page).
"$build/minimal/minimal_page" --hidden >/dev/null 2>&1 &
floor=$!
E2E_PIDS+=("$floor")
note "settling for ${settle}s"
sleep "$settle"
mapfile -t pids < <(tree "$PROGRAM_PID")
mapfile -t floor_pids < <(tree "$floor")
declare -A before_of
for pid in "${pids[@]}" "${floor_pids[@]}"; do before_of[$pid]=$(cpu_ticks "$pid"); done
threads_before=$(thread_ticks "${pids[@]}")
start_ns=$(date +%s%N)
requests_before=$(ls "$E2E_DIR"/site-log/*.head 2>/dev/null | wc -l)
note "measuring ${seconds}s of idle time over ${#pids[@]} processes"
sleep "$seconds"
mapfile -t pids_after < <(tree "$PROGRAM_PID")
[ "${pids[*]}" == "${pids_after[*]}" ] || note "the processes changed: ${pids[*]} -> ${pids_after[*]}"
declare -A after_of
for pid in "${pids_after[@]}" "${floor_pids[@]}"; do after_of[$pid]=$(cpu_ticks "$pid"); done
threads_after=$(thread_ticks "${pids_after[@]}")
end_ns=$(date +%s%N)
requests_after=$(ls "$E2E_DIR"/site-log/*.head 2>/dev/null | wc -l)
hz=$(getconf CLK_TCK)

# cpu_report PID...: the CPU time of the processes over the measuring time, in all and each.
cpu_report() {
  local pid total=0 ticks
  for pid in "$@"; do total=$((total + ${after_of[$pid]:-0} - ${before_of[$pid]:-0})); done
  awk -v t="$total" -v hz="$hz" -v ns=$((end_ns - start_ns)) \
    'BEGIN { s = ns / 1e9; printf "  CPU: %.2f s over %.0f s = %.3f%% of one core\n", t / hz, s, 100 * t / hz / s }'
  for pid in "$@"; do
    ticks=$((${after_of[$pid]:-0} - ${before_of[$pid]:-0}))
    awk -v n="$(cat "/proc/$pid/comm")" -v t="$ticks" -v hz="$hz" 'BEGIN { printf "    %-24s %.2f s\n", n, t / hz }'
  done
}

echo
echo "Idle, linked, main window hidden, schedule \"saved\" (Release build, $(nproc) cores)"
cpu_report "${pids_after[@]}"
echo "  threads that ran, CPU time (threads that ended meanwhile count only in the lines above):"
awk -v hz="$hz" -v before="$threads_before" '
  BEGIN { n = split(before, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, " "); t[f[1]] = f[2] } }
  $2 - t[$1] > 0 { printf "    %-40s %.2f s\n", $3, ($2 - t[$1]) / hz }' <<<"$threads_after"
echo "  requests to the site meanwhile: $((requests_after - requests_before))"
floor_cpu=$(cpu_report "${floor_pids[@]}")
floor_memory=$(memory_table "${floor_pids[@]}")
# Memory only once the other program is gone, so that shared pages are not split with it.
stop_tree "$floor"
echo "  memory:"
memory_table "${pids_after[@]}"
echo
echo "For comparison, over the same time: minimal GTK + WebKitGTK program, its page in a hidden window"
echo "$floor_cpu"
echo "  memory (beside quilby Sync):"
echo "$floor_memory"

# The same copy with its main window brought forward (a second start, as a user does).
"$E2E_PROGRAM" >/dev/null 2>&1 || fail "the second start failed"
wait_until 30 "the main window is shown" window_shown 'quilby Sync'
sleep "$settle"
echo
echo "The same copy with its main window shown"
memory_table $(tree "$PROGRAM_PID")

# The same measure of a minimal GTK process without a window, and of one static page.
"$build/minimal/minimal_page" --no-window >/dev/null 2>&1 &
bare=$!
E2E_PIDS+=("$bare")
"$build/minimal/minimal_page" >/dev/null 2>&1 &
page=$!
E2E_PIDS+=("$page")
wait_until 30 "the minimal page is shown" window_shown 'Minimal page'
sleep "$settle"
echo
echo "For comparison: minimal GTK program, no window"
memory_table $(tree "$bare")
echo "For comparison: minimal GTK + WebKitGTK program showing one static page"
memory_table $(tree "$page")
