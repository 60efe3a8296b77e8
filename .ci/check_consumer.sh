#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds the example consumer
# against it, then again from the source tree with add_subdirectory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DFANOUT_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j2 >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

cmake -S "$root/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" -j2 >/dev/null
"$work/consumer/consumer" | cmp - "$root/examples/consumer/expected_output.txt"

cmake -S "$root/examples/consumer" -B "$work/consumer-subdir" -DFANOUT_SOURCE_DIR="$root" >/dev/null
cmake --build "$work/consumer-subdir" -j2 >/dev/null
"$work/consumer-subdir/consumer" | cmp - "$root/examples/consumer/expected_output.txt"
echo "consumer builds and runs against the installed package and the source tree"
