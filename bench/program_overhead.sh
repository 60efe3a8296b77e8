#!/usr/bin/env bash
# The whole program against `sleep 3`, measured the same way: with perf stat
# where it is installed, else with the shell's clock. With perf, also the
# CPU each spends (task-clock), and, where Go (Debian's golang-go) is
# installed, the same work in Go (bench/go/fanout/main.go: one call of three
# evaluators sleeping 3 s, the results printed), in alternating rounds.
#
# CONCURRENT=N instead starts N copies of every command at once, all
# interleaved, and prints the median and quartiles of each one's CPU: one
# run of about three seconds, whose figures a noisy host moves less than it
# moves rounds one after another (every copy starts slower than alone, the
# same for each command).
set -eu
program=$1
runs=${RUNS:-5}
rounds=${ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
if command -v perf >/dev/null && perf stat -r 1 true >/dev/null 2>&1; then
  commands=("$program" "sleep 3")
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if command -v go >/dev/null; then
    GOCACHE=$work/go-cache GOPATH=$work/go GO111MODULE=off go build -o "$work/go_fanout" "$here/go/fanout/main.go"
    commands+=("$work/go_fanout once 3 3000")
  fi
  if [ -n "${CONCURRENT:-}" ]; then
    mkdir -p "$work/stat"
    for copy in $(seq "$CONCURRENT"); do
      for i in "${!commands[@]}"; do
        # shellcheck disable=SC2086 # the command is words
        perf stat -x, -e task-clock -o "$work/stat/$i.$copy" ${commands[$i]} >/dev/null 2>&1 &
      done
    done
    wait
    for i in "${!commands[@]}"; do
      cat "$work/stat/$i".* | grep task-clock | cut -d, -f1 | sort -n |
        awk -v command="${commands[$i]##*/}" '{ cpu[NR] = $1 }
          END { printf "%s: median %.2f ms of CPU (quartiles %.2f, %.2f; %d copies at once)\n", command,
                       cpu[int(NR / 2) + 1], cpu[int(NR / 4) + 1], cpu[int(3 * NR / 4) + 1], NR }'
    done
    exit 0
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
