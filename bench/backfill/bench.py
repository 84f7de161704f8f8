#!/usr/bin/python3
"""Coordinate backfill benchmark. See bench/README.md.

time    one city of 2,000 houses in streets of 50, every second house without coordinates,
        against a UserSide and Nominatim stand-in (bench/erp_push/erp_standin.py --city) that
        answers every call after 10 ms; vemora with OSM_DELAY=0 and "sleep_ms" 0. A run makes its
        calls one after another, so it cannot beat the sum of their latencies: calls x 10 ms.
memory  one city of 100,000 houses, every hundredth without coordinates: vemora's resident
        memory sampled with the run's progress, its peak above the resident size before the run,
        and the largest single list answer the stand-in sent.

Standard library only; run through bench/backfill/run.sh."""

import argparse
import importlib.machinery
import json
import os
import subprocess
import sys
import threading
import time
import types
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# The push benchmark's helpers, loaded under a name of their own (both files are "bench.py").
_push_loader = importlib.machinery.SourceFileLoader("erp_push_bench", str(REPO / "bench" / "erp_push" / "bench.py"))
push = types.ModuleType(_push_loader.name)
push.__file__ = _push_loader.path
_push_loader.exec_module(push)

CITY = "7"  # the stand-in's one city
COUNTERS = ("ok", "skip_has_coord", "skip_no_subscribers", "skip_no_addr", "geo_err", "edit_err", "dedup")


def proc_status(pid, field):
    """A memory figure of /proc/PID/status in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def mib(n):
    return round(n / 2**20, 1)


class Sampler:
    """Resident memory and houses handled so far, every `step` seconds, on a thread."""

    def __init__(self, pid, vport, step=0.1):
        self.pid, self.url, self.step = pid, f"http://127.0.0.1:{vport}/api/admin/backfill_progress", step
        self.samples = []  # (seconds, resident bytes, houses handled, houses received)
        self.stop = threading.Event()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(self.step):
            runs = push.get_json(self.url)["runs"]
            if not runs:
                continue
            stats = runs[0]["stats"]
            self.samples.append((round(time.monotonic() - self.started, 2), proc_status(self.pid, "VmRSS"),
                                 sum(stats[k] for k in COUNTERS), stats["houses_from_erp"]))

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def backfill(binary, standin_args, latency, work, sample=False):
    standin, sport = push.start_standin(latency, *standin_args)
    vem = None
    try:
        base = f"http://127.0.0.1:{sport}"
        vem, vport = push.start_vemora(binary, Path(work), GEOCODER_PROVIDER="osm", OSM_DELAY="0",
                                       GEOCODER_FALLBACK_TO_YANDEX="false", NOMINATIM_URL=f"{base}/nominatim")
        pid = vem.proc.pid
        before = proc_status(pid, "VmRSS")
        sampler = Sampler(pid, vport) if sample else None
        body = {"erp_url": f"{base}/api", "erp_key": "bench", "city_id": CITY, "limit": 10**9, "sleep_ms": 0}
        started = time.monotonic()
        answer = push.get_json(f"http://127.0.0.1:{vport}/api/admin/backfill_erp_coords", body, timeout=3600)
        seconds = time.monotonic() - started
        samples = sampler.finish() if sampler else []
        peak = proc_status(pid, "VmHWM")
        stand = push.get_json(f"{base}/_stats")
    finally:
        if vem:
            vem.stop()
        standin.stop()
    assert answer["status"] == "ok", answer
    return {"seconds": round(seconds, 3), "stats": answer["stats"], "calls": stand["calls"],
            "largest_answer_bytes": stand["largest_answer_bytes"], "rss_before": before, "peak": peak,
            "samples": samples}


def floor_urls(base, houses, street_houses=50, missing_every=2):
    """The calls of a city walk in the order vemora makes them: the city's houses, a search and
    a write for every house without coordinates, the city's streets, two lists per street."""
    q = f"{base}/api?key=bench&cat=address&is_disable_hidden=1&limit=1000000000"
    urls = [f"{q}&action=get_house&city_id={CITY}"]
    for i in range(0, houses, missing_every):
        urls.append(f"{base}/nominatim/search?q=house{i}&format=json&limit=1")
        urls.append(f"{q}&action=edit_building_coord&id={50000000 + i}&coord=55.75%2C37.61")
    urls.append(f"{q}&action=get_street&city_id={CITY}")
    for k in range((houses + street_houses - 1) // street_houses):
        urls.append(f"{q}&action=get_house&city_id={CITY}&street_id={100000 + k}")
        urls.append(f"{q}&action=get_house&city_id={CITY}&{urllib.parse.urlencode({'name': f'ул Улица {k}'})}&is_like=1")
    return urls


def curl_floor(houses, latency, work):
    """The same calls made one after another by curl (one connection kept open); seconds, calls."""
    standin, sport = push.start_standin(latency, "--city", str(houses))
    try:
        urls = floor_urls(f"http://127.0.0.1:{sport}", houses)
        cfg = Path(work, "curl.cfg")
        cfg.write_text("".join(f'url = "{u}"\noutput = "/dev/null"\n' for u in urls), encoding="utf-8")
        started = time.monotonic()
        subprocess.run(["curl", "-s", "-K", str(cfg)], check=True)
        seconds = time.monotonic() - started
        calls = sum(push.get_json(f"http://127.0.0.1:{sport}/_stats")["calls"].values())
    finally:
        standin.stop()
    return seconds, calls


def time_run(args):
    results = []
    for attempt in range(args.repeat):
        r = backfill(args.binary, ["--city", str(args.houses), "--missing-every", "2"], args.latency, args.work)
        floor_seconds, floor_calls = curl_floor(args.houses, args.latency, args.work)
        calls = sum(r["calls"].values())
        bound = calls * args.latency
        r.update(calls_total=calls, calls_expected=floor_calls, bound_seconds=round(bound, 3),
                 of_bound=round(bound / r["seconds"], 3), curl_seconds=round(floor_seconds, 3),
                 curl_of_bound=round(bound / floor_seconds, 3))
        push.log(f"time run {attempt + 1}: {r['seconds']:.2f} s for {calls} calls, bound {bound:.2f} s "
                 f"({r['of_bound']:.1%}); curl with the same calls {floor_seconds:.2f} s ({r['curl_of_bound']:.1%})")
        r.pop("samples")
        results.append(r)
    return results


def memory_run(args):
    r = backfill(args.binary, ["--city", str(args.memory_houses), "--missing-every", "100"], args.latency, args.work, sample=True)
    samples = r.pop("samples")
    houses = args.memory_houses
    # resident memory once the city's own list is in, then as the houses are handled
    marks = {}
    for seconds, rss, handled, received in samples:
        for frac in (0.1, 0.5, 0.9, 1.0, 1.5, 1.9):
            if handled >= frac * houses and frac not in marks:
                marks[frac] = (seconds, mib(rss), handled)
    r.update(houses=houses, peak_above_start_mib=mib(r["peak"] - r["rss_before"]),
             largest_answer_mib=mib(r["largest_answer_bytes"]), rss_start_mib=mib(r["rss_before"]),
             peak_mib=mib(r["peak"]), rss_by_houses_handled={str(k): v for k, v in sorted(marks.items())},
             samples=len(samples))
    push.log(f"memory run: {r['seconds']:.1f} s, peak {r['peak_above_start_mib']} MiB above start, "
             f"largest answer {r['largest_answer_mib']} MiB")
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(REPO / "build" / "vemora"))
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/tmp/vemora-bench-backfill"))
    ap.add_argument("--latency", type=float, default=0.01)
    ap.add_argument("--houses", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--memory-houses", type=int, default=100000)
    ap.add_argument("--skip", default="", help="comma-separated: time,memory")
    args = ap.parse_args()
    args.binary = str(Path(args.binary).resolve())
    Path(args.work).mkdir(parents=True, exist_ok=True)
    skip = set(filter(None, args.skip.split(",")))
    out = {}
    if "time" not in skip:
        out["time"] = time_run(args)
        best = min(out["time"], key=lambda r: r["seconds"])
        print(f"time: {args.houses} houses, {best['calls_total']} calls (expected {best['calls_expected']}), "
              f"bound {best['bound_seconds']:.2f} s; runs "
              + ", ".join(f"{r['seconds']:.2f} s ({r['of_bound']:.1%}; curl {r['curl_seconds']:.2f} s, "
                          f"{r['curl_of_bound']:.1%})" for r in out["time"])
              + f"; stats {best['stats']}")
    if "memory" not in skip:
        m = out["memory"] = memory_run(args)
        print(f"memory: {m['houses']} houses in {m['seconds']:.1f} s; largest list answer {m['largest_answer_mib']} "
              f"MiB; resident {m['rss_start_mib']} MiB before, peak {m['peak_mib']} MiB "
              f"({m['peak_above_start_mib']} MiB above); resident by houses handled "
              + ", ".join(f"{k}: {v[1]} MiB" for k, v in m["rss_by_houses_handled"].items()))
    Path(args.work, "results.json").write_text(json.dumps(out, indent=1, ensure_ascii=False), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
