#!/bin/bash
# One command for the flood benchmark (see bench/README.md):
#   bash bench/floods/run.sh [bench.py options]      e.g. --skip burst, --connections 5000
# Builds vemora (Release) in $BUILD_DIR (default build/), then runs bench.py against it.
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${BUILD_DIR:-$REPO/build}"
if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD" --target vemora -j "$(nproc)"
exec /usr/bin/python3 "$REPO/bench/floods/bench.py" --binary "$BUILD/vemora" "$@"
