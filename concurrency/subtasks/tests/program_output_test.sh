#!/usr/bin/env bash
# Runs the program as a user would and checks its output byte for byte, its
# exit status and that its three-second back-ends overlap. Also checks that it
# still exits 0 when its output cannot be written.
set -u
program=$1
expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s%N)
"$program" >"$work/out" &
normal=$!
"$program" >/dev/full &
full=$!
"$program" >&- &
closed=$!
wait $normal; normal_status=$?
end=$(date +%s%N)
wait $full; full_status=$?
wait $closed; closed_status=$?
elapsed_ms=$(( (end - start) / 1000000 ))

failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ "$normal_status" -eq 0 ] || fail "exit status $normal_status"
cmp "$work/out" "$expected" || { fail "output differs from $expected:"; cat -A "$work/out"; }
[ "$elapsed_ms" -ge 3000 ] || fail "finished in ${elapsed_ms} ms, before its back-ends could answer"
[ "$elapsed_ms" -lt 6000 ] || fail "took ${elapsed_ms} ms: the back-ends did not overlap"
[ "$full_status" -eq 0 ] || fail "exit status $full_status with output to /dev/full"
[ "$closed_status" -eq 0 ] || fail "exit status $closed_status with standard output closed"
[ "$failed" -eq 0 ] && echo "program output matches, ${elapsed_ms} ms"
exit $failed
