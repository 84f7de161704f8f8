#!/bin/bash
# Peak memory of masking keys in an 8 MiB outside text, with src/core/text.cpp as it is and as
# it was at a revision:  bash bench/masking/run.sh [REVISION]
# (default 0bf9c4d, the last revision that decoded the whole text)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${BENCH_WORK:-/tmp/vemora-bench}/masking
before=${1:-0bf9c4d}
mkdir -p "$work"
git -C "$root" show "$before:src/core/text.cpp" >"$work/text_before.cpp"
cp "$root/src/core/text.cpp" "$work/text_now.cpp"
for build in before now; do
  g++ -O2 -std=c++20 -I"$root/src" "$root/bench/masking/peak_rss.cpp" "$work/text_$build.cpp" \
    -o "$work/peak_rss_$build" -lfmt -lutf8proc
done
printf '%-8s %-8s %14s %14s\n' case call "before (MB)" "now (MB)"
for kase in plain percent deep; do
  for call in excerpt mask; do
    kb() { /usr/bin/time -f %M "$work/peak_rss_$1" "$kase" "$call" 2>&1 >/dev/null | tail -1; }
    b=$(kb before)
    n=$(kb now)
    printf '%-8s %-8s %14d %14d\n' "$kase" "$call" $((b / 1024)) $((n / 1024))
  done
done
