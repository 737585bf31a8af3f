# Start to main window shown: the time from starting the program until its main window is
# mapped and until its page is painted (its background colour at a point of the window), for
# quilby Sync (linked, folder stored, started as a user does, without --hidden) and for a
# minimal GTK + WebKitGTK program that shows one static page on the same background, in
# alternating rounds after one warm-up round of each.
build=$1
source tests/e2e/lib.sh "$build/quilby-sync"
source bench/measure.sh
rounds=${BENCH_ROUNDS:-10}
probe=${BENCH_PROBE:-3,3}
background=0d1310

make_home
make_game
make_linked qbk_bench_start_8Pw
start_site
answer GET /static/downloads/version.txt 200 '1.4.2'
answer GET /api/v1/sync/prices 200 '{"at":1797240000,"house":"Old Blanchy-Horde","prices":{}}'
start_tray_watcher

# one_start NAME TITLE COMMAND...: prints "mapped painted" in milliseconds.
one_start() {
  local name=$1 title=$2
  shift 2
  local result rc=0
  rm -f "$E2E_DIR/$name.pid"
  result=$("$E2E_PY" bench/window_timer.py "$title" "$probe" "$background" "$E2E_DIR/$name.pid" -- "$@" \
    2>>"$E2E_DIR/$name.log") || rc=$?
  [ -s "$E2E_DIR/$name.pid" ] && E2E_PIDS+=("$(cat "$E2E_DIR/$name.pid")")
  [ "$rc" -eq 0 ] || fail "$name: $(tail -n3 "$E2E_DIR/$name.log")"
  stop_tree "$(cat "$E2E_DIR/$name.pid")"
  echo "$result"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

one_start program 'quilby Sync' "$E2E_PROGRAM" >/dev/null
one_start minimal 'Minimal page' "$build/minimal/minimal_page" >/dev/null
: >"$E2E_DIR/program.times"
: >"$E2E_DIR/minimal.times"
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    one_start program 'quilby Sync' "$E2E_PROGRAM" >>"$E2E_DIR/program.times"
    one_start minimal 'Minimal page' "$build/minimal/minimal_page" >>"$E2E_DIR/minimal.times"
  else
    one_start minimal 'Minimal page' "$build/minimal/minimal_page" >>"$E2E_DIR/minimal.times"
    one_start program 'quilby Sync' "$E2E_PROGRAM" >>"$E2E_DIR/program.times"
  fi
done

echo
echo "Start to main window shown, $rounds rounds each (Release build, $(nproc) cores), milliseconds"
printf '  %-34s %8s %8s %8s\n' '' median min max
for name in program minimal; do
  for column in 1 2; do
    what=$([ "$column" == 1 ] && echo 'window mapped' || echo 'page painted')
    values=$(cut -d' ' -f"$column" "$E2E_DIR/$name.times")
    printf '  %-34s %8s %8s %8s\n' "$name: $what" "$(median <<<"$values")" \
      "$(sort -n <<<"$values" | sed -n 1p)" "$(sort -n <<<"$values" | tail -n1)"
  done
done
for column in 1 2; do
  what=$([ "$column" == 1 ] && echo 'window mapped' || echo 'page painted')
  p=$(cut -d' ' -f"$column" "$E2E_DIR/program.times" | median)
  m=$(cut -d' ' -f"$column" "$E2E_DIR/minimal.times" | median)
  awk -v p="$p" -v m="$m" -v w="$what" 'BEGIN { printf "  ratio of the medians, %s: %.2f\n", w, p / m }'
done
