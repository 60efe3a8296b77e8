#!/usr/bin/env bash
# A build without libcurl and simdjson: FANOUT_HTTP=OFF and FANOUT_JSON=OFF
# leave the HTTP and JSON libraries out, say so, and the program still runs,
# refusing --backend clearly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DFANOUT_BUILD_TESTS=OFF -DFANOUT_HTTP=OFF -DFANOUT_JSON=OFF \
  >"$work/configure.log"
grep -q "HTTP: off (FANOUT_HTTP=OFF)" "$work/configure.log"
grep -q "JSON: off (FANOUT_JSON=OFF)" "$work/configure.log"
cmake --build "$work/build" -j2 >/dev/null
test ! -e "$work/build/platform/http"
test ! -e "$work/build/platform/json"
status=0
"$work/build/concurrency/subtasks/subtasks" --backend a=http://127.0.0.1:1/ 2>"$work/err" || status=$?
[ "$status" -eq 2 ] && grep -q "needs HTTP, which this build leaves out" "$work/err"
"$work/build/concurrency/subtasks/subtasks" --help | grep -q '^usage: subtasks'
echo "a build without HTTP and JSON configures, builds and runs"
