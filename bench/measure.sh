# Helpers of the benchmarks: the processes of one program and what they use.

# tree PID: the process and all its descendants (the WebKit helper processes among them).
tree() {
  local all=("$1") i=0 child
  while [ "$i" -lt "${#all[@]}" ]; do
    for child in $(ps -o pid= --ppid "${all[i]}"); do all+=("$child"); done
    i=$((i + 1))
  done
  printf '%s\n' "${all[@]}"
}

# cpu_ticks PID...: user and system time of the processes, in clock ticks.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # Fields after the command name, which is in parentheses and may hold blanks.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a f <<<"$fields"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

mib_row() {
  awk -v a="$1" -v b="$2" -v r="$3" -v p="$4" -v u="$5" \
    'BEGIN { printf "  %-8s %-24s %9.1f %9.1f %9.1f\n", a, b, r / 1024, p / 1024, u / 1024 }'
}

# memory_table PID...: one line per process (pid, name, then RSS, PSS and private memory in
# MiB), then the totals.
memory_table() {
  local pid name rss pss own rss_sum=0 pss_sum=0 own_sum=0
  printf '  %-8s %-24s %9s %9s %9s\n' pid process 'RSS MiB' 'PSS MiB' 'own MiB'
  for pid in "$@"; do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    name=$(cat "/proc/$pid/comm")
    rss=$(awk '/^Rss:/ { print $2 }' "/proc/$pid/smaps_rollup")
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup")
    own=$(awk '/^Private_(Clean|Dirty):/ { n += $2 } END { print n }' "/proc/$pid/smaps_rollup")
    rss_sum=$((rss_sum + rss)) pss_sum=$((pss_sum + pss)) own_sum=$((own_sum + own))
    mib_row "$pid" "$name" "$rss" "$pss" "$own"
  done
  mib_row '' total "$rss_sum" "$pss_sum" "$own_sum"
}

# stop_tree PID: ends a program with its helper processes and waits until all are gone.
stop_tree() {
  local pids
  mapfile -t pids < <(tree "$1")
  kill "${pids[@]}" 2>/dev/null || true
  for pid in "${pids[@]}"; do wait_gone "$pid" 20 || kill -9 "$pid" 2>/dev/null || true; done
}

# thread_ticks PID...: one "<pid>/<tid> <ticks> <process>:<thread>" line per thread.
thread_ticks() {
  local pid task fields name
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      fields=$(sed 's/^.*) //' "$task/stat" 2>/dev/null) || continue
      read -r -a f <<<"$fields"
      name=$(cat "/proc/$pid/comm" 2>/dev/null):$(cat "$task/comm" 2>/dev/null)
      echo "$pid/${task##*/} $((f[11] + f[12])) ${name// /_}"
    done
  done
}
