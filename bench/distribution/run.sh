#!/bin/bash
# One command for the region download benchmark (see bench/README.md):
#   bash bench/distribution/run.sh [bench.py options]
# Builds vemora (Release) if needed, then runs bench.py.
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$REPO/build}"
WORK="${BENCH_WORK:-/tmp/vemora-bench-dist}"

if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD" --target vemora -j "$(nproc)"

exec /usr/bin/python3 "$REPO/bench/distribution/bench.py" --binary "$BUILD/vemora" --work "$WORK" "$@"
