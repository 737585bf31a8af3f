# Idle cost: a linked copy, hidden in the tray with the schedule "saved", left alone. Reports
# the CPU use of all its processes over the measuring time and their memory at its end; then
# the memory of the same copy with its window shown, and of a minimal GTK process without a
# window and of a minimal WebKitGTK page beside it.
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
note "settling for ${settle}s"
sleep "$settle"
mapfile -t pids < <(tree "$PROGRAM_PID")
before=$(cpu_ticks "${pids[@]}")
start_ns=$(date +%s%N)
requests_before=$(ls "$E2E_DIR"/site-log/*.head 2>/dev/null | wc -l)
note "measuring ${seconds}s of idle time over ${#pids[@]} processes"
sleep "$seconds"
mapfile -t pids_after < <(tree "$PROGRAM_PID")
[ "${pids[*]}" == "${pids_after[*]}" ] || note "the processes changed: ${pids[*]} -> ${pids_after[*]}"
after=$(cpu_ticks "${pids_after[@]}")
end_ns=$(date +%s%N)
requests_after=$(ls "$E2E_DIR"/site-log/*.head 2>/dev/null | wc -l)
hz=$(getconf CLK_TCK)

echo
echo "Idle, linked, main window hidden, schedule \"saved\" (Release build, $(nproc) cores)"
awk -v t=$((after - before)) -v hz="$hz" -v ns=$((end_ns - start_ns)) \
  'BEGIN { s = ns / 1e9; printf "  CPU: %.2f s over %.0f s = %.3f%% of one core\n", t / hz, s, 100 * t / hz / s }'
echo "  requests to the site meanwhile: $((requests_after - requests_before))"
echo "  memory:"
memory_table "${pids_after[@]}"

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
