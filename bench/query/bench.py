#!/usr/bin/python3
"""Address query benchmark (issue 4): search latency against the in-process floor, full-region
listing and simple export against the sqlite3 command-line program. See bench/README.md.

Standard library only. Run through bench/query/run.sh, which builds what it needs first."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
REGION = "50"
KEY = "bench-region-key"

LISTING_SQL = (
    "SELECT post_index, region_code, city_object_id, city_object_guid, city_type_name, city_name, "
    "city_level_name, street_object_id, street_object_guid, street_type_name, street_name, street_level, "
    "street_level_name, house_object_id, house_object_guid, house_type_name, house_type_short_name, housenum, "
    "house_add_num_1, house_add_num_2, house_active, apartment_type_short_name, apartment_number, "
    "apartment_count FROM gar_data_addr WHERE (? = '' OR region_code = ?) AND (? = '' OR city_object_id = ?) "
    "AND (? = '' OR street_level = ?) AND (? = '' OR street_object_id = ?) "
    "AND (? = '' OR house_object_guid = ?) ORDER BY house_object_id")
EXPORT_SQL = (
    "SELECT city_name, street_name, housenum, apartment_count FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) AND (? = '' OR city_object_id = ?) AND (? = '' OR street_level = ?) "
    "AND (? = '' OR street_object_id = ?) ORDER BY house_object_id")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- data -------------------------------------------------------------------------------

def make_regions(work, houses, binary):
    plain_dir, enc_dir = work / "plain", work / "enc"
    plain, enc = plain_dir / f"gar_{REGION}.sqlite", enc_dir / f"gar_{REGION}.sqlite.enc"
    stamp = work / "regions.json"
    want = {"houses": houses, "indexes": True}
    if plain.exists() and enc.exists() and stamp.exists() and json.loads(stamp.read_text()) == want:
        log(f"regions: reusing {plain} and {enc}")
        return plain, enc
    for d in (plain_dir, enc_dir):
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
    sys.path.insert(0, str(REPO / "tools"))
    import gen_region
    t = time.monotonic()
    gen_region.generate(str(plain), region=REGION, houses=houses, indexes=True)
    log(f"regions: generated {houses} houses with indexes in {time.monotonic() - t:.1f} s")
    t = time.monotonic()
    out = gen_region.encrypt(str(plain), binary, KEY)
    os.replace(out, enc)
    log(f"regions: encrypted copy in {time.monotonic() - t:.1f} s")
    stamp.write_text(json.dumps(want))
    return plain, enc


def capitalize_first(s):
    s = s.strip()
    return s[:1].upper() + s[1:]


def patterns(q):
    return [f"%{q}%", f"%{capitalize_first(q)}%", f"%{q.upper()}%"]


def query_sets(plain, n, seed=5):
    """Per search kind: (HTTP targets, floor statements) built from the same inputs."""
    rng = random.Random(seed)
    con = sqlite3.connect(f"file:{plain}?mode=ro", uri=True)
    # the region list: one tiny row, so this is the fixed cost of a request
    sets = {"region": [({}, ["region"])] * 10}
    # settlement search: a lower-case fragment of a random settlement's name, region given
    names = [r[0] for r in con.execute("SELECT DISTINCT city_name FROM gar_data_city")]
    items = []
    for _ in range(n):
        name = rng.choice(names).replace('"', "")
        q = name[:rng.randint(3, 5)].lower()
        items.append(({"region_code": REGION, "city_name": q}, ["city", REGION, REGION] + patterns(q)))
    sets["city"] = items
    # street search: the largest settlement (about 3000 streets), lower-case fragments
    city, = con.execute("SELECT city_object_id FROM gar_data_addr GROUP BY city_object_id "
                        "ORDER BY count(DISTINCT street_object_id) DESC LIMIT 1").fetchone()
    streets = [r[0] for r in con.execute("SELECT DISTINCT street_name FROM gar_data_addr WHERE city_object_id = ? "
                                         "AND street_level = 8", (city,))]
    items = []
    for _ in range(n):
        q = rng.choice(streets).strip()[:rng.randint(3, 5)].lower()
        items.append(({"region_code": REGION, "city_object_id": str(city), "street_name": q},
                      ["street", REGION, REGION, str(city)] + patterns(q)))
    sets["street"] = items
    # house search: the streets of random houses, every second one with a house number fragment
    ids = con.execute("SELECT min(house_object_id), max(house_object_id) FROM gar_data_erp").fetchone()
    items = []
    while len(items) < n:
        row = con.execute("SELECT city_object_id, street_object_id, housenum FROM gar_data_erp "
                          "WHERE house_object_id >= ? LIMIT 1", (rng.randint(*ids),)).fetchone()
        if not row:
            continue
        c, s, num = str(row[0]), str(row[1]), row[2].strip()
        params = {"region_code": REGION, "city_object_id": c, "street_object_id": s}
        binds = ["house", REGION, REGION, c, s]
        if len(items) % 2:
            q = num[:1]
            params["house_num"] = q
            binds += patterns(q)
        binds.append("#1000")
        items.append((params, binds))
    sets["house"] = items
    con.close()
    return sets


def write_sets(work, sets):
    paths = {}
    path_of = {"region": "/api/get_region", "city": "/api/search_city", "street": "/api/search_street", "house": "/api/search_house"}
    for kind, items in sets.items():
        t, s = work / f"targets_{kind}.txt", work / f"statements_{kind}.txt"
        t.write_text("".join(f"{path_of[kind]}{'?' if p else ''}{urllib.parse.urlencode(p)}\n" for p, _ in items))
        s.write_text("".join("\t".join(b) + "\n" for _, b in items))
        paths[kind] = (t, s)
    return paths


# ---- vemora ----------------------------------------------------------------------------

class Vemora:
    def __init__(self, binary, region_file, work):
        self.port = free_port()
        self.dir = Path(tempfile.mkdtemp(prefix="vemora-bench-", dir=work))
        (self.dir / ".env").write_text(f"REGIONS_DIR={region_file.parent}\nACTIVE_REGION={REGION}\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GEOCODER", "YANDEX", "OSM", "MAX_PAGE"))}
        env.update({"ADDR": f"127.0.0.1:{self.port}", "VEMORA_BROWSER": "none", "REGION_DB_KEY": KEY,
                    "HOME": str(self.dir)})
        self.proc = subprocess.Popen([str(binary)], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(self.dir / "stderr.log", "wb"),
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("vemora did not start: " + (self.dir / "stderr.log").read_text())
                time.sleep(0.05)

    def status(self, field):
        text = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1)) * 1024

    def reset_peak(self):
        Path(f"/proc/{self.proc.pid}/clear_refs").write_text("5")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def parse_line(text):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", text)}


def run_tool(args, env=None):
    out = subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, env=env)
    return parse_line(out.stdout)


# ---- parts -------------------------------------------------------------------------------

def bench_search(bins, vem, db_path, key, sets, requests, results, label):
    floor_env = dict(os.environ, BENCH_KEY=key or "")
    for kind, (targets, statements) in sets.items():
        n_targets = len(targets.read_text().splitlines())
        # warm-up: every target once (the OS cache and each pooled connection's page cache)
        run_tool([bins / "http_load", "127.0.0.1", vem.port, targets, 2, n_targets // 2])
        for clients in (1, 16):
            per = max(1, requests // clients) if clients == 1 else max(1, (requests * 2) // clients)
            v = run_tool([bins / "http_load", "127.0.0.1", vem.port, targets, clients, per])
            f = run_tool([bins / "sql_floor", db_path, statements, clients, per], env=floor_env)
            results.append({"part": "search", "db": label, "kind": kind, "clients": clients,
                            "vemora": v, "floor": f})
            log(f"search {label:5} {kind:6} c={clients:2}: vemora p50 {v['p50']:.3f} p99 {v['p99']:.3f} ms | "
                f"in-process p50 {f['p50']:.3f} p99 {f['p99']:.3f} ms | bad {int(v['bad'])}")


def curl_get(vem, path):
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                          f"http://127.0.0.1:{vem.port}{path}"], check=True, capture_output=True, text=True)
    code, size, secs = out.stdout.split()
    assert code == "200", out.stdout
    return int(size), float(secs)


def bench_listing(vem, rows, results, label, repeat):
    for name, path in (("listing 3.19", "/api/get_addr?version=3.19"), ("simple export", "/api/export_addr_csv")):
        runs = []
        for _ in range(repeat):
            before = vem.status("VmRSS")
            vem.reset_peak()
            size, secs = curl_get(vem, path)
            peak = vem.status("VmHWM")
            runs.append({"seconds": secs, "bytes": size, "rss_before": before, "peak": peak,
                         "extra": peak - before})
            log(f"{name} {label}: {secs:.2f} s, {rows / secs:,.0f} rows/s, CSV {size / 1e6:.1f} MB, "
                f"peak RSS {peak / 1e6:.1f} MB (+{(peak - before) / 1e6:.1f} MB over {before / 1e6:.1f})")
        results.append({"part": name, "db": label, "runs": runs})


def bench_cli(plain, rows, results, repeat):
    for name, sql, nparams in (("listing 3.19", LISTING_SQL, 10), ("simple export", EXPORT_SQL, 8)):
        script = ".mode csv\n.separator ;\n.headers on\n" + "".join(
            f".parameter set ?{i} ''\n" for i in range(1, nparams + 1)) + sql + ";\n"
        runs = []
        for _ in range(repeat):
            out = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M", "sqlite3", "-readonly", str(plain)],
                                 input=script, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 check=True)
            m = re.search(r"TIME ([\d.]+) (\d+)", out.stderr)
            secs, peak = float(m.group(1)), int(m.group(2)) * 1024
            runs.append({"seconds": secs, "bytes": len(out.stdout.encode()), "peak": peak})
            log(f"{name} sqlite3 CLI: {secs:.2f} s, {rows / secs:,.0f} rows/s, CSV {runs[-1]['bytes'] / 1e6:.1f} MB, "
                f"peak RSS {peak / 1e6:.1f} MB")
        results.append({"part": name, "db": "cli", "runs": runs})


def noise(bins, work):
    """The machine's own spread: the same CPU-bound loop timed a few times."""
    times = []
    for _ in range(7):
        t = time.perf_counter()
        sum(i * i for i in range(2_000_000))
        times.append(time.perf_counter() - t)
    return {"loop_s_min": min(times), "loop_s_median": statistics.median(times), "loop_s_max": max(times)}


# ---- report ------------------------------------------------------------------------------

def report(results, rows):
    # With more clients than cores the floor's threads never wait for anything, so their own
    # timers see no queueing; the floor's latency at equal concurrency is clients / throughput
    # (Little's law), which is what an HTTP client waiting for its answer experiences.
    lines = ["", "| search | db | clients | vemora p50 | vemora p99 | p99/p50 | vemora req/s | floor p50 | floor p99 "
             "| floor req/s | floor clients/(req/s) | vemora p50 / floor |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        if r["part"] != "search":
            continue
        v, f, c = r["vemora"], r["floor"], r["clients"]
        floor_lat = f["p50"] if c == 1 else 1000.0 * c / f["rps"]
        lines.append(f"| {r['kind']} | {r['db']} | {c} | {v['p50']:.3f} ms | {v['p99']:.3f} ms | "
                     f"{v['p99'] / v['p50']:.2f} | {v['rps']:.0f} | {f['p50']:.3f} ms | {f['p99']:.3f} ms | "
                     f"{f['rps']:.0f} | {1000.0 * c / f['rps']:.3f} ms | {v['p50'] / floor_lat:.2f}× |")
    lines += ["", "(vemora p50 / floor: against the floor's p50 with 1 client, against clients/(req/s) with 16)"]
    return "\n".join(lines + listing_table(results, rows))


def listing_table(results, rows):
    """The lines of the full-region table: listing and export runs, best time and peak memory."""
    lines = ["", "| full region | by | best s | rows/s | CSV MB | peak RSS MB | extra over idle MB | extra / CSV |",
             "|---|---|---|---|---|---|---|---|"]
    for r in results:
        if r["part"] not in ("listing 3.19", "simple export"):
            continue
        best = min(r["runs"], key=lambda x: x["seconds"])
        extra = max(x.get("extra", x["peak"]) for x in r["runs"])
        lines.append(f"| {r['part']} | {r['db']} | {best['seconds']:.2f} | {rows / best['seconds']:,.0f} | "
                     f"{best['bytes'] / 1e6:.1f} | {max(x['peak'] for x in r['runs']) / 1e6:.1f} | "
                     f"{extra / 1e6:.1f} | {extra / best['bytes']:.2f} |")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(REPO / "build" / "vemora"))
    ap.add_argument("--bins", required=True, help="directory with http_load and sql_floor")
    ap.add_argument("--work", default="/tmp/vemora-bench")
    ap.add_argument("--houses", type=int, default=1_000_000)
    ap.add_argument("--requests", type=int, default=300, help="requests per search kind and run")
    ap.add_argument("--queries", type=int, default=200, help="distinct inputs per search kind")
    ap.add_argument("--repeat", type=int, default=2, help="runs of each listing/export")
    ap.add_argument("--skip", default="", help="comma-separated parts to skip: search,listing,cli,plain,encrypted")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    bins = Path(args.bins)

    plain, enc = make_regions(work, args.houses, args.binary)
    con = sqlite3.connect(f"file:{plain}?mode=ro", uri=True)
    rows = con.execute("SELECT count(*) FROM gar_data_addr").fetchone()[0]
    con.close()
    sets = write_sets(work, query_sets(plain, args.queries))
    results = []
    machine = {"noise": noise(bins, work), "cpus": os.cpu_count()}
    log(f"machine: {machine}")

    for label, path, key in (("plain", plain, None), ("enc", enc, KEY)):
        if (label == "enc" and "encrypted" in skip) or (label == "plain" and "plain" in skip):
            continue
        vem = Vemora(args.binary, path, work)
        try:
            if "search" not in skip:
                bench_search(bins, vem, path, key, sets, args.requests, results, label)
            if "listing" not in skip:
                bench_listing(vem, rows, results, label, args.repeat)
        finally:
            vem.stop()
    if "cli" not in skip:
        bench_cli(plain, rows, results, args.repeat)
    (work / "results.json").write_text(json.dumps({"machine": machine, "rows": rows, "results": results}, indent=1))
    print(report(results, rows))
    print(f"\nrows: {rows}; machine noise (same loop, 7 runs): {machine['noise']}; results in {work / 'results.json'}")


if __name__ == "__main__":
    main()
