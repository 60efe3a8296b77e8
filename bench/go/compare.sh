#!/usr/bin/env bash
# Small calls and many sleepers, this library against Go's goroutines and
# channels (bench/go/fanout/main.go) in one run: trivial calls of N = 3 and
# 10 (coroutine path from a plain thread, thread-pool path, and starting and
# joining N std::threads), and 100,000 evaluators sleeping 100 ms (the first
# call and the best of those that follow). Rounds alternate between the two
# programs; each figure is the best of its rounds, and each ratio is to Go's.
# Usage: compare.sh FANOUT_BENCH [ROUNDS]
set -euo pipefail
bench=$1
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v go >/dev/null || { echo "needs Go (Debian's golang-go)"; exit 1; }
GOCACHE=$work/go-cache GOPATH=$work/go GO111MODULE=off go build -o "$work/go_fanout" "$here/fanout/main.go"
# As the other benchmarks run: memory the allocator keeps between calls.
export GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# Runs one benchmark and prints "FIELD=value" for each counter named (real
# time in ns for real_time), for `field` to read.
ours() {
  local name=$1
  shift
  "$bench" --benchmark_filter="^$name\$" --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null |
    python3 -c '
import csv, sys
rows = [r for r in csv.reader(sys.stdin)]
head = next(i for i, r in enumerate(rows) if r and r[0] == "name")
names, row = rows[head], rows[head + 1]
to_ns = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[row[names.index("time_unit")]]
values = []
for want in sys.argv[1:]:
    value = float(row[names.index(want)])
    if want == "real_time":
        value *= to_ns
    values.append(f"{want}={value}")
print(" ".join(values))' "$@"
}
best() { python3 -c 'import sys; print(min(float(x) for x in sys.argv[1:]))' "$@"; }

declare -A got=()
add() { got[$1]="${got[$1]:-} $2"; }
for _ in $(seq "$rounds"); do
  for n in 3 10; do
    add "go/$n" "$(field ns_per_call "$("$work/go_fanout" trivial "$n")")"
    add "co/$n" "$(field real_time "$(ours "BM_CoTrivial/$n/real_time" real_time)")"
    add "pool/$n" "$(field real_time "$(ours "BM_Trivial<Pool>/$n/real_time" real_time)")"
    add "threads/$n" "$(field real_time "$(ours "BM_NewThreads/$n/real_time" real_time)")"
  done
  line=$("$work/go_fanout" sleep 100000 100)
  add go/sleep_first "$(field first_x_sleep "$line")"
  add go/sleep "$(field x_sleep "$line")"
  line=$(ours "BM_CoSleeping/100000/100/iterations:3/real_time" first_x_sleep x_sleep)
  add co/sleep_first "$(field first_x_sleep "$line")"
  add co/sleep "$(field x_sleep "$line")"
done

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs visible; $(go version | cut -d' ' -f3); best of $rounds rounds"
printf '%-52s %14s %14s %8s\n' case "this library" Go ratio
for n in 3 10; do
  go_ns=$(best ${got[go/$n]})
  for what in co pool threads; do
    case $what in
      co) label="trivial call, N = $n, coroutines from a plain thread (us)" ;;
      pool) label="trivial call, N = $n, thread pool (us)" ;;
      threads) label="start and join N = $n std::threads (us)" ;;
    esac
    ns=$(best ${got[$what/$n]})
    printf '%-52s %14.2f %14.2f %8.2f\n' "$label" "$(echo "$ns / 1000" | bc -l)" "$(echo "$go_ns / 1000" | bc -l)" "$(echo "$ns / $go_ns" | bc -l)"
  done
done
for which in sleep_first sleep; do
  label="100,000 sleeping 100 ms, x the sleep"
  [ $which = sleep_first ] && label="$label (first call)"
  mine=$(best ${got[co/$which]})
  theirs=$(best ${got[go/$which]})
  printf '%-52s %14.3f %14.3f %8.2f\n' "$label" "$mine" "$theirs" "$(echo "$mine / $theirs" | bc -l)"
done
