#!/usr/bin/env bash
# The whole program against `sleep 3`, measured the same way, alternating.
set -eu
program=$1
runs=${RUNS:-5}
now() { date +%s%N; }
total_program=0; total_sleep=0
for _ in $(seq "$runs"); do
  t0=$(now); "$program" >/dev/null; t1=$(now); sleep 3; t2=$(now)
  total_program=$((total_program + t1 - t0)); total_sleep=$((total_sleep + t2 - t1))
done
echo "program: $((total_program / runs / 1000)) us  sleep 3: $((total_sleep / runs / 1000)) us  difference: $(((total_program - total_sleep) / runs / 1000)) us (mean of $runs)"
/usr/bin/time -f "program CPU: user %U s, system %S s, max RSS %M KiB" "$program" >/dev/null
