#!/usr/bin/env bash
# Every C++ source in the tree follows .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "formatting matches .clang-format"
