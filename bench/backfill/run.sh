#!/bin/sh
# Coordinate backfill benchmark: builds vemora (Release, in $BUILD_DIR, default build/), then runs
# bench/backfill/bench.py: wall time for a 2,000-house city against stand-ins answering after
# 10 ms, and peak memory for a 100,000-house city. Options go to bench.py (--repeat, --skip ...).
#
#   bench/backfill/run.sh                      # about 3 minutes
#   bench/backfill/run.sh --skip memory --repeat 1
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" vemora >/dev/null
exec /usr/bin/python3 "$ROOT/bench/backfill/bench.py" --binary "$BUILD_DIR/vemora" "$@"
