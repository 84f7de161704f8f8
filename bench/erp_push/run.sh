#!/bin/sh
# ERP bulk-push benchmark: builds vemora (Release, in $BUILD_DIR, default build/), then runs
# bench/erp_push/bench.py, which pushes 10,000 new houses into a stand-in ERP that answers every
# call after 20 ms. Options go to bench.py (--latency, --rows, --skip street,region, --repeat ...).
#
#   bench/erp_push/run.sh                        # about 3 minutes, plus the one-time generation
#   BUILD_DIR=build-erp bench/erp_push/run.sh --skip region
#   BASELINE=<commit> bench/erp_push/run.sh      # that commit's program against this one
#
# BASELINE names a commit to compare with (a program from before the write journal, which has
# no switch of its own): it is checked out as a detached git worktree in
# $BENCH_WORK/baseline-<commit>/src, outside this checkout, built there into
# $BENCH_WORK/baseline-<commit>/build, and handed to bench.py as --baseline-binary. Both are
# kept for the next run of the same commit.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
BENCH_WORK=${BENCH_WORK:-/tmp/vemora-bench-erp}
export BENCH_WORK
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" vemora >/dev/null

if [ -n "${BASELINE:-}" ]; then
  commit=$(git -C "$ROOT" rev-parse --verify "$BASELINE^{commit}")
  short=$(git -C "$ROOT" rev-parse --short "$commit")
  base="$BENCH_WORK/baseline-$short"
  mkdir -p "$base"
  if [ "$(git -C "$base/src" rev-parse HEAD 2>/dev/null || true)" != "$commit" ]; then
    git -C "$ROOT" worktree remove --force "$base/src" 2>/dev/null || rm -rf "$base/src"
    git -C "$ROOT" worktree prune
    git -C "$ROOT" worktree add --detach "$base/src" "$commit" >&2
  fi
  # The pinned SQLCipher amalgamation: this checkout's, when the pin is the same.
  if [ ! -e "$base/src/node_modules" ]; then
    if cmp -s "$ROOT/package-lock.json" "$base/src/package-lock.json" && [ -d "$ROOT/node_modules" ]; then
      ln -s "$ROOT/node_modules" "$base/src/node_modules"
    else
      (cd "$base/src" && npm ci --ignore-scripts --no-audit --no-fund >&2)
    fi
  fi
  echo "building the baseline $short in $base/build ..." >&2
  cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$base/build" vemora >/dev/null
  set -- --baseline-binary "$base/build/vemora" "$@"
fi
exec /usr/bin/python3 "$ROOT/bench/erp_push/bench.py" --binary "$BUILD_DIR/vemora" "$@"
