#!/bin/bash
# One command for the large-region benchmark (see bench/README.md):
#   bash bench/scale/run.sh [bench.py options]      e.g. --houses 4000000
# Builds what bench/query/run.sh builds, then runs bench/scale/bench.py with it.
set -euo pipefail
export BENCH_WORK="${BENCH_WORK:-/tmp/vemora-scale}"
export BENCH_SCRIPT="$(cd "$(dirname "$0")" && pwd)/bench.py"
exec bash "$(dirname "$0")/../query/run.sh" "$@"
