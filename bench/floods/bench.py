#!/usr/bin/python3
"""Floods from a hostile local program: slow request heads, slow request bodies, and a burst of searches while the
region index is being built. Measures vemora's threads, descriptors and memory and how long
the page's own requests take meanwhile. See bench/README.md.

Standard library only; the server handling comes from bench/query/bench.py. Run through
bench/floods/run.sh, or directly: bench.py --binary build/vemora [--label NAME]."""

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import resource
import sqlite3
import statistics
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "query"))
import bench as query  # noqa: E402  (bench/query/bench.py)

REPO = query.REPO
REGION = query.REGION


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def region_file(work, houses, indexes):
    sys.path.insert(0, str(REPO / "tools"))
    import gen_region
    path = work / f"region-{houses}{'-indexed' if indexes else ''}" / f"gar_{REGION}.sqlite"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        t = time.monotonic()
        gen_region.generate(str(path), region=REGION, houses=houses, indexes=indexes)
        log(f"generated {houses} houses in {time.monotonic() - t:.0f} s")
    return path


def process_figures(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    kb = lambda name: int(fields[name].split()[0]) * 1024  # noqa: E731
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        fds = -1
    return {"threads": int(fields["Threads"]), "fds": fds, "rss": kb("VmRSS"), "hwm": kb("VmHWM")}


class Sampler(threading.Thread):
    """Threads, descriptors and memory of vemora every 0.2 s."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.samples.append(process_figures(self.pid))
            except (OSError, KeyError):
                pass
            self.stop.wait(0.2)

    def peak(self, key):
        return max((s[key] for s in self.samples), default=0)


class PageProbe(threading.Thread):
    """What the page meets: one request every `every` seconds on a new connection, with a
    10 s limit; each answer's status and time."""

    def __init__(self, port, path, every=0.5):
        super().__init__(daemon=True)
        self.url, self.every, self.stop, self.results = f"http://127.0.0.1:{port}{path}", every, threading.Event(), []

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                with urllib.request.urlopen(self.url, timeout=10) as r:
                    r.read()
                    status = r.status
            except urllib.error.HTTPError as e:
                status = e.code
            except OSError:
                status = "timeout/error"
            self.results.append((status, time.monotonic() - t))
            self.stop.wait(max(0.0, self.every - (time.monotonic() - t)))

    def summary(self):
        times = sorted(d for s, d in self.results if s == 200)
        failed = [s for s, _ in self.results if s != 200]
        return {"requests": len(self.results), "ok": len(times), "failed": len(failed),
                "p50_ms": round(1000 * statistics.median(times), 1) if times else None,
                "max_ms": round(1000 * max(times), 1) if times else None}


# ---- slow heads and bodies ------------------------------------------------------------

# What a slow connection sends: a part at once, then the rest one byte at a time.
SLOW_REQUESTS = {
    "heads": (b"", b"GET /api/get_region HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000),
    "bodies": (b"POST /api/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", b"a" * 100000),
}


def slow_worker(port, count, interval, duration, kind, out):
    """`count` connections that send a request (SLOW_REQUESTS[kind]) one byte every `interval`
    seconds, and open a new connection whenever the server closes one."""
    raise_fd_limit()
    whole, head = SLOW_REQUESTS[kind]

    async def one(stats):
        end = time.monotonic() + duration
        while time.monotonic() < end:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                stats["connect_failed"] += 1
                await asyncio.sleep(1)
                continue
            stats["opened"] += 1
            try:
                writer.write(whole)
                for i in range(len(head)):
                    writer.write(head[i:i + 1])
                    await writer.drain()
                    try:
                        got = await asyncio.wait_for(reader.read(256), timeout=interval * random.uniform(0.8, 1.2))
                    except asyncio.TimeoutError:
                        if time.monotonic() >= end:
                            break
                        continue
                    if got.startswith(b"HTTP/1.1 "):
                        code = got[9:12].decode()
                        stats["answered_" + code] = stats.get("answered_" + code, 0) + 1
                    else:
                        stats["closed"] += 1
                    break
            except OSError:
                stats["closed"] += 1
            finally:
                writer.close()

    async def main():
        stats = {"opened": 0, "closed": 0, "connect_failed": 0}
        await asyncio.gather(*(one(stats) for _ in range(count)))
        return stats

    out.put(asyncio.run(main()))


def bench_slow(binary, work, connections, interval, duration, kind):
    vem = query.Vemora(binary, region_file(work, 10000, True), work)
    try:
        time.sleep(1)
        before = process_figures(vem.proc.pid)
        sampler, probe = Sampler(vem.proc.pid), PageProbe(vem.port, "/api/get_region")
        sampler.start()
        probe.start()
        queue, workers, per = multiprocessing.Queue(), [], 4000
        for n in range(0, connections, per):
            p = multiprocessing.Process(target=slow_worker,
                                        args=(vem.port, min(per, connections - n), interval, duration, kind, queue))
            p.start()
            workers.append(p)
        clients = [queue.get() for _ in workers]
        for p in workers:
            p.join()
        probe.stop.set()
        sampler.stop.set()
        probe.join()
        sampler.join()
        client = {}
        for c in clients:
            for k, v in c.items():
                client[k] = client.get(k, 0) + v
        return {"connections": connections, "seconds": duration, "at_start": before,
                "peak_threads": sampler.peak("threads"), "peak_fds": sampler.peak("fds"),
                "peak_memory_mib": round(sampler.peak("hwm") / 2**20, 1), "page": probe.summary(),
                "flood_clients": client, "alive": vem.proc.poll() is None}
    finally:
        vem.stop()


# ---- a burst of searches during the index build ---------------------------------------

def burst_targets(path, n, seed=3):
    rng = random.Random(seed)
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    streets = con.execute("SELECT DISTINCT city_object_id, street_object_id FROM gar_data_erp "
                          "WHERE street_object_id IS NOT NULL LIMIT 5000").fetchall()
    con.close()
    targets = []
    for _ in range(n):
        c, s = rng.choice(streets)
        q = {"region_code": REGION, "city_object_id": str(c), "street_object_id": str(s),
             "house_num": str(rng.randint(1, 9))}
        targets.append("/api/search_house?" + urllib.parse.urlencode(q))
    return targets


def bench_burst(binary, work, searches, houses, indexes):
    path = region_file(work, houses, indexes)
    targets = burst_targets(path, searches)
    started = time.monotonic()
    vem = query.Vemora(binary, path, work)
    try:
        sampler, probe = Sampler(vem.proc.pid), PageProbe(vem.port, "/api/get_region")
        sampler.start()
        probe.start()
        results, lock = [], threading.Lock()
        gate = threading.Barrier(searches)

        def search(target):
            gate.wait()
            t = time.monotonic()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{vem.port}{target}", timeout=600) as r:
                    r.read()
                    status = r.status
            except urllib.error.HTTPError as e:
                status = e.code
            except OSError:
                status = "error"
            with lock:
                results.append((status, time.monotonic() - t))

        threads = [threading.Thread(target=search, args=(t,), daemon=True) for t in targets]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        burst_seconds = time.monotonic() - started
        probe.stop.set()
        probe.join()
        time.sleep(5)  # what stays once the burst is over
        after = process_figures(vem.proc.pid)
        sampler.stop.set()
        sampler.join()
        index_line = next((line for line in (vem.dir / "stderr.log").read_text().splitlines()
                           if "индекс региона" in line), "")
        times = sorted(d for _, d in results)
        by_status = {}
        for s, _ in results:
            by_status[str(s)] = by_status.get(str(s), 0) + 1
        return {"searches": searches, "houses": houses, "sql_indexes": indexes,
                "median_s": round(statistics.median(times), 2), "max_s": round(max(times), 2),
                "statuses": by_status, "burst_s": round(burst_seconds, 1), "index": index_line,
                "peak_threads": sampler.peak("threads"), "peak_fds": sampler.peak("fds"),
                "peak_memory_mib": round(sampler.peak("hwm") / 2**20, 1),
                "memory_after_mib": round(after["rss"] / 2**20, 1), "page": probe.summary()}
    finally:
        vem.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--label", default="vemora")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/tmp/vemora-bench-floods"))
    ap.add_argument("--connections", type=int, default=20000)
    ap.add_argument("--interval", type=float, default=5.0)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--searches", type=int, default=1000)
    ap.add_argument("--houses", type=int, default=1000000)
    ap.add_argument("--sql-indexes", action="store_true")
    ap.add_argument("--skip", default="")
    args = ap.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    raise_fd_limit()
    out = {"label": args.label}
    for kind in SLOW_REQUESTS:
        if kind not in args.skip and "slow" not in args.skip:
            out["slow_" + kind] = bench_slow(Path(args.binary), work, args.connections, args.interval, args.seconds, kind)
            log(json.dumps(out["slow_" + kind], ensure_ascii=False))
    if "burst" not in args.skip:
        out["burst"] = bench_burst(Path(args.binary), work, args.searches, args.houses, args.sql_indexes)
        log(json.dumps(out["burst"], ensure_ascii=False))
    (work / f"results-{args.label}.json").write_text(json.dumps(out, ensure_ascii=False, indent=1))
    print(json.dumps(out, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
