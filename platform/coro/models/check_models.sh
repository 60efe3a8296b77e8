#!/usr/bin/env bash
# Checks every model here with spin, and that each model's broken variant
# (-DBROKEN) is rejected, so that a model cannot silently stop checking.
# Usage: check_models.sh SPIN CC WORK_DIR
set -euo pipefail
spin=$1
cc=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
status=0
for model in "$here"/*.pml; do
  name=$(basename "$model" .pml)
  for variant in sound broken; do
    dir="$work/$name-$variant"
    rm -rf "$dir"
    mkdir -p "$dir"
    flags=()
    [ "$variant" = broken ] && flags=(-DBROKEN)
    (cd "$dir" && "$spin" "${flags[@]}" -a "$model" > spin.log 2>&1 && "$cc" -O2 -w -DSAFETY -o pan pan.c > cc.log 2>&1)
    (cd "$dir" && ./pan -m1000000 > pan.log 2>&1) || true
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$dir/pan.log" | head -n 1)
    states=$(sed -n 's/^ *\([0-9e.+]*\) states, stored.*/\1/p' "$dir/pan.log" | head -n 1)
    if [ -z "$errors" ]; then
      echo "$name ($variant): spin gave no verdict"; cat "$dir/pan.log"; status=1
    elif [ "$variant" = sound ] && [ "$errors" != 0 ]; then
      echo "$name: $errors errors in the model of the code"; cat "$dir/pan.log"; status=1
    elif [ "$variant" = broken ] && [ "$errors" = 0 ]; then
      echo "$name: the broken variant passed, so the model checks nothing"; status=1
    else
      echo "$name ($variant): $errors errors, $states states stored"
    fi
  done
done
exit $status
