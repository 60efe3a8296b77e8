#!/bin/sh
# The make that the presets build with: one job for each processor this
# build may run on (nproc follows the CPU affinity), as Ninja would choose;
# a -j on the command line, which comes later, still wins.
jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
exec make -j"$jobs" "$@"
