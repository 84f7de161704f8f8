#!/bin/bash
# One command for the large-region benchmark (see bench/README.md):
#   bash bench/scale/run.sh [bench.py options]      e.g. --houses 4000000
# Builds vemora (Release) and the HTTP load client of bench/query, then runs bench.py.
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$REPO/build}"
WORK="${BENCH_WORK:-/tmp/vemora-scale}"
BINS="$WORK/bin"
mkdir -p "$BINS"

if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD" --target vemora -j "$(nproc)"
g++ -std=c++2b -O2 -o "$BINS/http_load" "$REPO/bench/query/http_load.cpp" -pthread

exec /usr/bin/python3 "$REPO/bench/scale/bench.py" --binary "$BUILD/vemora" --bins "$BINS" --work "$WORK" "$@"
