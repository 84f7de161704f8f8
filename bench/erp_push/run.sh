#!/bin/sh
# ERP bulk-push benchmark: builds vemora (Release, in $BUILD_DIR, default build/), then runs
# bench/erp_push/bench.py, which pushes 10,000 new houses into a stand-in ERP that answers every
# call after 20 ms. Options go to bench.py (--latency, --rows, --skip street,region, ...).
#
#   bench/erp_push/run.sh                        # about 3 minutes, plus the one-time generation
#   BUILD_DIR=build-erp bench/erp_push/run.sh --skip region
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" vemora >/dev/null
exec /usr/bin/python3 "$ROOT/bench/erp_push/bench.py" --binary "$BUILD_DIR/vemora" "$@"
