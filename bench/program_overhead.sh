#!/usr/bin/env bash
# The whole program against `sleep 3`, measured the same way: with perf stat
# where it is installed, else with the shell's clock, alternating runs.
set -eu
program=$1
runs=${RUNS:-5}
if command -v perf >/dev/null && perf stat -r 1 true >/dev/null 2>&1; then
  for command in "$program" "sleep 3"; do
    # shellcheck disable=SC2086
    perf stat -r "$runs" $command 2>&1 >/dev/null | sed -n "s|^ *\([0-9.]*\) +- \([0-9.]*\) seconds time elapsed.*|$command: \1 s +- \2 s (mean of $runs)|p" | tr -d "\n"
    echo
  done
else
  now() { date +%s%N; }
  total_program=0
  total_sleep=0
  for _ in $(seq "$runs"); do
    t0=$(now); "$program" >/dev/null; t1=$(now); sleep 3; t2=$(now)
    total_program=$((total_program + t1 - t0))
    total_sleep=$((total_sleep + t2 - t1))
  done
  echo "program: $((total_program / runs / 1000)) us, sleep 3: $((total_sleep / runs / 1000)) us (mean of $runs)"
fi
/usr/bin/time -f "program: %e s wall, user %U s, system %S s, max RSS %M KiB" "$program" >/dev/null
