#!/bin/sh
# Cost of one geocoding call against the fake services on loopback, and the Nominatim pause
# between consecutive calls of one thread (measured on the fake's side from its arrival times).
#
#   bench/geocode_call/run.sh [calls=2000] [paced calls=6] [osm delay s=0.25]
#
# Needs the geocode and core libraries of build/ (ninja -C build). Builds a small program with g++ in a temporary
# directory. Runs twice: against tests/fakes/server.py as the API tests start it, and against
# the same server with TCP_NODELAY on its sockets. The fake writes the head and the body of an
# answer in two writes, so Nagle's algorithm and the client's delayed ACK add ~40 ms per
# exchange there; the second run shows vemora's own cost.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CALLS=${1:-2000}
PACED=${2:-6}
DELAY=${3:-0.25}
WORK=$(mktemp -d)
FAKE_PID=""
stop_fake() {
  if [ -n "$FAKE_PID" ]; then
    exec 3>&-                       # the fake ends when its standard input closes
    wait "$FAKE_PID" 2>/dev/null || true
    FAKE_PID=""
  fi
}
trap 'stop_fake; rm -rf "$WORK"' EXIT

echo "building the benchmark program ..."
g++ -std=c++2b -O2 -DNDEBUG -I"$ROOT/src" "$ROOT/bench/geocode_call/geocode_call_bench.cpp" \
  "$ROOT/build/libvemora_geocode.a" "$ROOT/build/libvemora_core.a" $(pkg-config --libs re2 libutf8proc libcurl) -lfmt -lspdlog -lpthread \
  -o "$WORK/geocode_call_bench"

# start_fake <nodelay 0|1>: starts the fake, sets BASE.
start_fake() {
  rm -f "$WORK/fifo" "$WORK/fake_out"
  mkfifo "$WORK/fifo"
  /usr/bin/python3 -c '
import http.server, runpy, sys
path, nodelay = sys.argv[1], sys.argv[2] == "1"
http.server.BaseHTTPRequestHandler.disable_nagle_algorithm = nodelay
sys.argv = [path, "--port", "0", "--exit-on-stdin-eof"]
runpy.run_path(path, run_name="__main__")
' "$ROOT/tests/fakes/server.py" "$1" <"$WORK/fifo" >"$WORK/fake_out" &
  FAKE_PID=$!
  exec 3>"$WORK/fifo"
  for _ in $(seq 1 100); do
    grep -q '^FAKE_PORT=' "$WORK/fake_out" 2>/dev/null && break
    sleep 0.05
  done
  BASE="http://127.0.0.1:$(sed -n 's/^FAKE_PORT=//p' "$WORK/fake_out")"
  ctl nominatim/configure '{"answers": {"*": [{"match": "house", "lat": 55.7575, "lon": 37.6135}]}, "replace": true}'
  ctl yandex/configure '{"api_key": null, "answers": {"*": {"lat": 55.7575, "lon": 37.6135}}, "replace": true}'
}
ctl() { curl -sf -X POST -H 'Content-Type: application/json' --data "$2" "$BASE/_control/$1" >/dev/null; }

paced_gaps() {
  curl -sf "$BASE/_control/requests?service=nominatim" | /usr/bin/python3 -c '
import json, sys
paced, delay = int(sys.argv[1]), float(sys.argv[2])
times = [r["time"] for r in json.load(sys.stdin)["requests"]][-paced:]
gaps = [b - a for a, b in zip(times, times[1:])]
print("gaps between consecutive paced Nominatim requests (fake side): " +
      " ".join(f"{g*1000:.1f}ms" for g in gaps))
print(f"minimum gap {min(gaps)*1000:.1f} ms against osm_delay {delay*1000:.0f} ms: " +
      ("kept" if min(gaps) >= delay else "NOT KEPT"))
' "$PACED" "$DELAY"
}

echo
echo "== fake with TCP_NODELAY (vemora's own cost per call) =="
start_fake 1
"$WORK/geocode_call_bench" "$BASE" "$CALLS" "$PACED" "$DELAY"
paced_gaps
stop_fake

echo
echo "== fake as the API tests start it (Nagle on) =="
start_fake 0
"$WORK/geocode_call_bench" "$BASE" 40 "$PACED" "$DELAY"
paced_gaps
stop_fake
