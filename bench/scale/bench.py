#!/usr/bin/python3
"""Large-region benchmark (issue 22): searches, whole-region listing and simple export on a
generated region of many houses, three ways (plain with the generator's indexes, plain
without, encrypted without), with vemora's in-memory region index. See bench/README.md.

Standard library only; shares the server handling, the listing and the CLI runs with
bench/query/bench.py. Run through bench/scale/run.sh."""

import argparse
import json
import os
import random
import re
import shutil
import sqlite3
import sys
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "query"))
import bench as query  # noqa: E402  (bench/query/bench.py)

REPO = query.REPO
REGION = query.REGION
INDEX_LINE = re.compile(r"индекс региона \S+: (\d+) домов, (\d+) МБ, ([\d.]+) с")


def make_files(work, houses, binary):
    """The three files, reused by later runs of the same size."""
    sys.path.insert(0, str(REPO / "tools"))
    import gen_region
    files = {}
    for label, indexes in (("indexed", True), ("plain", False)):
        path = work / f"{label}-{houses}" / f"gar_{REGION}.sqlite"
        if not path.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
            t = time.monotonic()
            gen_region.generate(str(path), region=REGION, houses=houses, indexes=indexes)
            query.log(f"{label}: generated {houses} houses in {time.monotonic() - t:.0f} s")
        files[label] = (path, None)
    enc = work / f"enc-{houses}" / f"gar_{REGION}.sqlite.enc"
    if not enc.exists():
        enc.parent.mkdir(parents=True, exist_ok=True)
        t = time.monotonic()
        out = gen_region.encrypt(str(files["plain"][0]), binary, query.KEY)
        os.replace(out, enc)
        query.log(f"enc: encrypted the file without indexes in {time.monotonic() - t:.0f} s")
    files["enc"] = (enc, query.KEY)
    return files


def search_sets(path, n, seed=7):
    """HTTP targets per search kind: settlement fragments; street fragments in the settlement
    with the most streets; the street with the most houses, whole and with number fragments."""
    rng = random.Random(seed)
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    names = [r[0] for r in con.execute("SELECT DISTINCT city_name FROM gar_data_city")]
    city, = con.execute("SELECT city_object_id FROM gar_data_addr WHERE street_level = 8 GROUP BY city_object_id "
                        "ORDER BY count(DISTINCT street_object_id) DESC LIMIT 1").fetchone()
    streets = [r[0] for r in con.execute("SELECT DISTINCT street_name FROM gar_data_addr "
                                         "WHERE city_object_id = ? AND street_level = 8", (city,))]
    c, s, houses = con.execute("SELECT city_object_id, street_object_id, count(*) AS n FROM gar_data_erp "
                               "GROUP BY city_object_id, street_object_id ORDER BY n DESC LIMIT 1").fetchone()
    nums = [r[0].strip() for r in con.execute("SELECT housenum FROM gar_data_erp WHERE street_object_id = ? "
                                              "LIMIT 2000", (s,))]
    con.close()
    street = {"region_code": REGION, "city_object_id": str(c), "street_object_id": str(s)}
    sets = {
        "city": [("/api/search_city", {"region_code": REGION,
                                       "city_name": rng.choice(names)[:rng.randint(3, 5)].lower()}) for _ in range(n)],
        "street": [("/api/search_street", {"region_code": REGION, "city_object_id": str(city),
                                           "street_name": rng.choice(streets).strip()[:rng.randint(3, 5)].lower()})
                   for _ in range(n)],
        "house": [("/api/search_house", street)],
        "house+num": [("/api/search_house", dict(street, house_num=rng.choice(nums)[:rng.randint(1, 2)]))
                      for _ in range(n)],
    }
    facts = {"largest_settlement_streets": len(streets), "largest_street_houses": houses}
    return sets, facts


def write_targets(work, sets):
    paths = {}
    for kind, items in sets.items():
        p = work / f"targets_{kind.replace('+', '_')}.txt"
        p.write_text("".join(f"{path}?{urllib.parse.urlencode(params)}\n" for path, params in items))
        paths[kind] = p
    return paths


def wait_for_index(vem, started, timeout):
    """Seconds from start until the index's log line, the line's own figures, and the RSS then."""
    log_path = vem.dir / "stderr.log"
    while time.monotonic() - started < timeout:
        m = INDEX_LINE.search(log_path.read_text(errors="replace"))
        if m:
            return {"ready_s": time.monotonic() - started, "houses": int(m.group(1)), "index_mb": int(m.group(2)),
                    "build_s": float(m.group(3)), "rss_ready": vem.status("VmRSS")}
        time.sleep(0.1)
    raise RuntimeError("no index line: " + log_path.read_text(errors="replace"))


def bench_searches(bins, vem, targets, requests, label, results):
    for kind, path in targets.items():
        query.run_tool([bins / "http_load", "127.0.0.1", vem.port, path, 2, 20])
        for clients in (1, 16):
            per = requests if clients == 1 else max(1, requests * 2 // clients)
            v = query.run_tool([bins / "http_load", "127.0.0.1", vem.port, path, clients, per])
            results.append({"part": "search", "db": label, "kind": kind, "clients": clients, "vemora": v})
            query.log(f"search {label:7} {kind:9} c={clients:2}: p50 {v['p50']:.2f} ms p99 {v['p99']:.2f} ms "
                      f"({v['rps']:.0f} req/s, bad {int(v['bad'])})")


def report(results, rows, facts):
    lines = [f"rows {rows}; {facts}", "",
             "| file | index ready after start s | index build s | index MB | MB per million houses |",
             "|---|---|---|---|---|"]
    for r in results:
        if r["part"] == "index":
            lines.append(f"| {r['db']} | {r['ready_s']:.1f} | {r['build_s']:.1f} | {r['index_mb']} | "
                         f"{r['index_mb'] / (r['houses'] / 1e6):.1f} |")
    lines += ["", "| search | file | clients | p50 ms | p99 ms | req/s |", "|---|---|---|---|---|---|"]
    for r in results:
        if r["part"] == "search":
            v = r["vemora"]
            lines.append(f"| {r['kind']} | {r['db']} | {r['clients']} | {v['p50']:.2f} | {v['p99']:.2f} | {v['rps']:.0f} |")
    return "\n".join(lines + query.listing_table(results, rows))


def main():
    ap = argparse.ArgumentParser()
    options = [  # name, type, default, help
        ("--binary", str, str(REPO / "build" / "vemora"), "the vemora program"),
        ("--bins", str, None, "directory with http_load"),
        ("--work", str, "/tmp/vemora-scale", "where the files and results are kept"),
        ("--houses", int, 2_000_000, "houses of the generated region"),
        ("--requests", int, 200, "requests per search kind with 1 client"),
        ("--queries", int, 100, "distinct inputs per search kind"),
        ("--repeat", int, 1, "runs of each listing/export"),
        ("--skip", str, "", "comma-separated: search,listing,cli,indexed,plain,enc"),
    ]
    for name, kind, default, text in options:
        ap.add_argument(name, type=kind, default=default, required=default is None, help=text)
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    bins = Path(args.bins)

    files = make_files(work, args.houses, args.binary)
    sets, facts = search_sets(files["indexed"][0], args.queries)
    targets = write_targets(work, sets)
    con = sqlite3.connect(f"file:{files['indexed'][0]}?mode=ro", uri=True)
    rows = con.execute("SELECT count(*) FROM gar_data_addr").fetchone()[0]
    con.close()
    results = []
    load = os.getloadavg()
    query.log(f"load average at start: {load}")
    for label, (path, key) in files.items():
        if label in skip:
            continue
        started = time.monotonic()
        vem = query.Vemora(args.binary, path, work)
        try:
            idle = vem.status("VmRSS")
            ready = wait_for_index(vem, started, 1800)
            results.append({"part": "index", "db": label, "rss_idle": idle, **ready})
            query.log(f"index {label}: ready {ready['ready_s']:.1f} s after start, {ready['index_mb']} MB")
            if "search" not in skip:
                bench_searches(bins, vem, targets, args.requests, label, results)
            if "listing" not in skip:
                query.bench_listing(vem, rows, results, label, args.repeat)
        finally:
            vem.stop()
        if "cli" not in skip and key is None:
            before = len(results)
            query.bench_cli(path, rows, results, args.repeat)
            for r in results[before:]:
                r["db"] = f"sqlite3 CLI, {label}"
    out = {"houses": args.houses, "rows": rows, "facts": facts, "load_start": load, "load_end": os.getloadavg(),
           "results": results}
    (work / f"results-{args.houses}.json").write_text(json.dumps(out, indent=1))
    print(report(results, rows, facts))
    print(f"\nload average at start {load}, at end {os.getloadavg()}; results in {work}/results-{args.houses}.json")


if __name__ == "__main__":
    main()
