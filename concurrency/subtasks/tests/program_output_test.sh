#!/usr/bin/env bash
# Runs the program as a user would: its output byte for byte, its exit status
# and that its three-second back-ends overlap; then that it says what went
# wrong, on standard error and in its exit status, when its output cannot be
# written, when its back-ends cannot start, and when it is given arguments.
# Usage: program_output_test.sh PROGRAM EXPECTED_OUTPUT [sanitized]
set -u
program=$1
expected=$2
sanitized=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every case runs at once, so the whole test takes about three seconds.
start=$(date +%s%N)
"$program" >"$work/normal.out" 2>"$work/normal.err" &
normal=$!
"$program" >/dev/full 2>"$work/full.err" &
full=$!
"$program" >&- 2>"$work/closed.err" &
closed=$!
(
  trap '' PIPE  # ignored, so the write fails with EPIPE instead of killing
  "$program" 2>"$work/pipe.err" | true
  exit "${PIPESTATUS[0]}"
) &
pipe=$!
if [ -z "$sanitized" ]; then
  # Too little address space for any back-end's thread (sanitizers need far
  # more than this just to start, so they skip it): just over what the
  # program needs to load and start (found with --help, by bisection), and
  # well under one thread's stack.
  low=1000
  high=400000
  while [ $((high - low)) -gt 256 ]; do
    middle=$(((low + high) / 2))
    # In a group whose standard error is thrown away, so that bash's own
    # note of a child killed by a signal goes there too.
    if { (ulimit -v "$middle" && exec "$program" --help >/dev/null 2>&1); } 2>/dev/null; then
      high=$middle
    else
      low=$middle
    fi
  done
  (ulimit -v $((high + 1536)) && exec "$program" >"$work/nomem.out" 2>"$work/nomem.err") &
  nomem=$!
fi
"$program" --help >"$work/help.out" 2>"$work/help.err"
help_status=$?
"$program" --bogus >"$work/bogus.out" 2>"$work/bogus.err"
bogus_status=$?
arguments_ms=$((($(date +%s%N) - start) / 1000000))
wait $normal
normal_status=$?
end=$(date +%s%N)
wait $full
full_status=$?
wait $closed
closed_status=$?
wait $pipe
pipe_status=$?
elapsed_ms=$(((end - start) / 1000000))

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
expect_text() {  # FILE TEXT: the file holds exactly TEXT and a newline
  [ "$(cat "$1")" = "$2" ] && [ "$(tail -c1 "$1" | od -An -c | tr -d ' ')" = '\n' ] ||
    fail "$1 holds '$(cat "$1")', expected '$2'"
}

[ "$normal_status" -eq 0 ] || fail "exit status $normal_status"
cmp "$work/normal.out" "$expected" || {
  fail "output differs from $expected:"
  cat -A "$work/normal.out"
}
[ ! -s "$work/normal.err" ] || fail "a normal run wrote to standard error: $(cat "$work/normal.err")"
[ "$elapsed_ms" -ge 3000 ] || fail "finished in ${elapsed_ms} ms, before its back-ends could answer"
[ "$elapsed_ms" -lt 6000 ] || fail "took ${elapsed_ms} ms: the back-ends did not overlap"

[ "$full_status" -eq 1 ] || fail "exit status $full_status with output to /dev/full"
expect_text "$work/full.err" "subtasks: cannot write the results: No space left on device"
[ "$closed_status" -eq 1 ] || fail "exit status $closed_status with standard output closed"
expect_text "$work/closed.err" "subtasks: cannot write the results: Bad file descriptor"
[ "$pipe_status" -eq 1 ] || fail "exit status $pipe_status writing to a closed pipe"
expect_text "$work/pipe.err" "subtasks: cannot write the results: Broken pipe"

if [ -z "$sanitized" ]; then
  wait $nomem
  nomem_status=$?
  [ "$nomem_status" -eq 1 ] || fail "exit status $nomem_status when no back-end can start"
  printf '([]interface {}) (cap=3) {\n}\n' | cmp - "$work/nomem.out" || fail "no back-end started, yet: $(cat "$work/nomem.out")"
  unable="could not start a worker task: Resource temporarily unavailable"
  expect_text "$work/nomem.err" "$(printf 'subtasks: google: %s\nsubtasks: yahoo: %s\nsubtasks: bing: %s' \
    "$unable" "$unable" "$unable")"
fi

[ "$help_status" -eq 0 ] || fail "exit status $help_status for --help"
head -n1 "$work/help.out" | grep -q '^usage: subtasks' || fail "--help printed: $(cat "$work/help.out")"
[ ! -s "$work/help.err" ] || fail "--help wrote to standard error"
[ "$bogus_status" -eq 2 ] || fail "exit status $bogus_status for an unknown argument"
[ ! -s "$work/bogus.out" ] || fail "an unknown argument wrote to standard output"
grep -q "^subtasks: unexpected argument '--bogus'$" "$work/bogus.err" && grep -qx "Try 'subtasks --help' for more information." "$work/bogus.err" ||
  fail "an unknown argument gave: $(cat "$work/bogus.err")"
[ "$arguments_ms" -lt 2500 ] || fail "--help and a bad argument took ${arguments_ms} ms: they ran the back-ends"

[ "$failed" -eq 0 ] && echo "program output matches, ${elapsed_ms} ms"
exit $failed
