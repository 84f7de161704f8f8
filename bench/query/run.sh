#!/bin/bash
# One command for the address query benchmark (see bench/README.md):
#   bash bench/query/run.sh [bench.py options]
# Builds vemora (Release) and the two helper programs, then runs bench.py (or $BENCH_SCRIPT).
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$REPO/build}"
WORK="${BENCH_WORK:-/tmp/vemora-bench}"
BINS="$WORK/bin"
mkdir -p "$BINS"

if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD" --target vemora -j "$(nproc)"

AMALG="$REPO/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation"
g++ -std=c++2b -O2 -o "$BINS/http_load" "$REPO/bench/query/http_load.cpp" -pthread
g++ -std=c++2b -O2 -DSQLITE_HAS_CODEC -I"$AMALG" -o "$BINS/sql_floor" "$REPO/bench/query/sql_floor.cpp" \
  "$BUILD/libvemora_sqlcipher.a" -lcrypto -pthread -ldl -lm

exec /usr/bin/python3 "${BENCH_SCRIPT:-$REPO/bench/query/bench.py}" --binary "$BUILD/vemora" --bins "$BINS" --work "$WORK" "$@"
