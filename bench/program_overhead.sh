#!/usr/bin/env bash
# The whole program against `sleep 3`, measured the same way: with perf stat
# where it is installed, else with the shell's clock. With perf, also the
# CPU each spends (task-clock), and, where Go (Debian's golang-go) is
# installed, the same work in Go (bench/go/fanout/main.go: one call of three
# evaluators sleeping 3 s, the results printed), in alternating rounds.
set -eu
program=$1
runs=${RUNS:-5}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
if command -v perf >/dev/null && perf stat -r 1 true >/dev/null 2>&1; then
  commands=("$program" "sleep 3")
  if command -v go >/dev/null; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    GOCACHE=$work/go-cache GOPATH=$work/go GO111MODULE=off go build -o "$work/go_fanout" "$here/go/fanout/main.go"
    commands+=("$work/go_fanout once 3 3000")
  fi
  for round in $(seq "$rounds"); do
    for command in "${commands[@]}"; do
      # shellcheck disable=SC2086 # the command is words
      perf stat -r "$runs" -e task-clock $command 2>&1 >/dev/null |
        sed -n -e "s|^ *\([0-9.]*\) msec task-clock.*|round $round: ${command##*/}: \1 ms of CPU, |p" \
          -e "s|^ *\([0-9.]*\) +- \([0-9.]*\) seconds time elapsed.*|\1 s +- \2 s (mean of $runs)|p" | tr -d "\n"
      echo
    done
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
