#!/bin/bash
# vemora.exe under Wine against the Linux build (see bench/README.md):
#   bash bench/windows/run.sh [--houses N]
# Start-up to the first answer, then the address query bench and the region download bench
# run once with each build on the same files; the comparison is printed last.
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
WORK="${BENCH_WORK:-/tmp/vemora-bench-windows}"
HOUSES=200000
if [ "${1:-}" = "--houses" ]; then HOUSES="$2"; fi
mkdir -p "$WORK"

"$REPO/scripts/build-windows"
export WINEPREFIX="$WORK/wine-prefix"
"$REPO/scripts/wine" wineboot -i >/dev/null 2>&1
linux="$REPO/build/vemora" wine="$REPO/scripts/wine-vemora"

for build in linux wine; do
  binary=$linux; [ "$build" = wine ] && binary=$wine
  BENCH_WORK="$WORK/query" bash "$REPO/bench/query/run.sh" --houses "$HOUSES" --repeat 1 --skip cli \
    --binary "$binary"
  cp "$WORK/query/results.json" "$WORK/query-$build.json"
  BENCH_WORK="$WORK/dist" bash "$REPO/bench/distribution/run.sh" --sizes-mib 64,1024 --repeat 2 \
    --binary "$binary"
  cp "$WORK/dist/results.json" "$WORK/dist-$build.json"
done
exec /usr/bin/python3 "$REPO/bench/windows/compare.py" --linux "$linux" --wine "$wine" \
  --region "$WORK/query/plain/gar_50.sqlite" --work "$WORK"
