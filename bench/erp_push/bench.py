#!/usr/bin/python3
"""ERP bulk-push benchmark: vemora pushes 10,000 new houses page by page into a UserSide
stand-in that answers every call after 20 ms. See bench/README.md.

Two selections, each pushed into an empty stand-in:
  street  the first 10,000 houses (ten pages) of "ул Ленина" in a 600,000-house region: one new
          street, so after the first rows every directory object is cached and a page is
          add_house calls;
  region  all houses of a 10,000-house region: about 280 new streets, 35 areas and 33
          settlements, each page touching nearly all of them.

For every page: wall time of the request, the stand-in's calls by action, and the distinct
directory objects of the page's rows. The bound is what 20 workers at 20 ms per call allow:
calls x 20 ms / 20.

Every push is journaled (vemora-journal.sqlite beside .env, no switch to turn it off), so the
cost of the journal is measured against another program: --baseline-binary names a build from
before it, and each selection is pushed by both, alternately when --repeat asks for more than
one round, and printed side by side, with the journal's size after each run of the journaled
program (its files as left at the stop, and the file with its WAL folded back) and that size
per 100,000 rows. Standard library only; run through
bench/erp_push/run.sh (BASELINE=<commit> builds the baseline)."""

import argparse
import json
import os
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
import gen_region  # noqa: E402

WORKERS = 20
PAGE = 1000
KINDS = ("province", "district", "city", "area", "street")
# A settlement or street is named with its type word, as the push tells them apart.
ROWS_SQL = (
    "SELECT province_name, COALESCE(district_name, municipal_district), "
    "COALESCE(locality_name, settlement_name, city_name) || '|' || "
    "COALESCE((SELECT city_type_name FROM gar_data_addr a WHERE a.house_object_id = e.house_object_id), ''), "
    "planning_structure, street_name || '|' || "
    "COALESCE((SELECT street_type_name FROM gar_data_addr a WHERE a.house_object_id = e.house_object_id), '') "
    "FROM gar_data_erp e WHERE (? = '' OR city_object_id = ?) AND (? = '' OR street_object_id = ?) "
    "ORDER BY house_object_id LIMIT ? OFFSET ?")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def region_file(work, houses):
    path = work / f"r{houses}" / "gar_77.sqlite"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        log(f"generating {houses} houses ...")
        gen_region.generate(str(path), region="77", houses=houses, indexes=True)
    return path


def lenina(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT city_object_id, street_object_id, COUNT(*) FROM gar_data_erp "
                           "WHERE street_name = 'Ленина' GROUP BY 1, 2 ORDER BY 3 DESC LIMIT 1").fetchone()
    finally:
        con.close()


def distinct_objects(path, city, street, offset):
    """Distinct directory objects of one page, each identified by its chain of names (an
    upper bound: names the writer normalises to the same text count once there)."""
    con = sqlite3.connect(path)
    try:
        rows = con.execute(ROWS_SQL, (city, city, street, street, PAGE, offset)).fetchall()
    finally:
        con.close()
    seen = {k: set() for k in KINDS}
    for prov, dist, town, area, st in rows:
        prov, dist, town, area, st = (x.strip() if x else "" for x in (prov, dist, town, area, st))
        if area and st and area.lower() == st.split("|")[0].strip().lower():
            area = ""
        seen["province"].add(prov)
        if dist:
            seen["district"].add((prov, dist))
        seen["city"].add((prov, dist, town))
        if area:
            seen["area"].add((prov, dist, town, area))
        if st:
            seen["street"].add((prov, dist, town, area, st))
    return {k: len(v) for k, v in seen.items()}


class Process:
    def __init__(self, args, **kw):
        self.proc = subprocess.Popen(args, **kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_standin(latency, *options):
    p = Process([sys.executable, str(Path(__file__).with_name("erp_standin.py")), "--latency", str(latency),
                 *options], stdout=subprocess.PIPE)
    line = p.proc.stdout.readline().decode().strip()
    assert line.startswith("PORT="), line
    return p, int(line.split("=", 1)[1])


JOURNAL = "vemora-journal.sqlite"


def journal_files(wd):
    """The journal and its WAL companions in vemora's working directory."""
    return [p for p in wd.iterdir() if p.name.startswith(JOURNAL)]


def start_vemora(binary, work, dotenv="", **settings):
    """vemora in work/vemora with that .env, these environment settings and no journal left
    by an earlier run; (process, port)."""
    wd = work / "vemora"
    wd.mkdir(exist_ok=True)
    for p in journal_files(wd):
        p.unlink()
    (wd / ".env").write_text(dotenv, encoding="utf-8")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("ERP_URL", "ERP_KEY", "GEOCODER_PROVIDER")}
    env.update(ADDR=f"127.0.0.1:{port}", VEMORA_BROWSER="none", HOME=str(wd), **settings)
    p = Process([str(binary)], cwd=wd, env=env, stdout=subprocess.DEVNULL, stderr=open(wd / "stderr.log", "ab"))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("vemora did not start")


def get_json(url, body=None, timeout=900):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def run_selection(name, binary, region, city, street, latency, work, max_rows):
    standin, sport = start_standin(latency)
    vem = None
    erp = f"http://127.0.0.1:{sport}/api"
    pages = []
    run_id = None
    journaled = None
    try:
        vem, vport = start_vemora(binary, work, f"REGIONS_DIR={region.parent}\n")
        body = {"erp_url": erp, "erp_key": "bench", "region_code": "77",
                "city_object_id": str(city or ""), "street_object_id": str(street or "")}
        offset = 0
        while True:
            started = time.monotonic()
            # Pages after the first name the run the first one opened, as the page does.
            page_body = dict(body, offset=offset, **({"run_id": run_id} if run_id is not None else {}))
            answer = get_json(f"http://127.0.0.1:{vport}/api/push_to_erp", page_body)
            seconds = time.monotonic() - started
            run_id = answer.get("run_id", run_id)
            calls = get_json(f"{erp.rsplit('/', 1)[0]}/_stats?clear=1")["calls"]
            n = answer["processed_count"]
            if n == 0:
                break
            objects = distinct_objects(region, str(city or ""), str(street or ""), offset)
            pages.append({"offset": offset, "rows": n, "seconds": seconds, "calls": calls, "objects": objects,
                          "stats": {k: answer["stats"][k] for k in ("added", "exists", "errors")}})
            log(f"{name}: page at {offset}: {n} rows in {seconds:.2f} s")
            offset += n
            if answer["finished"] or offset >= max_rows:
                break
        if run_id is not None:
            counts = get_json(f"http://127.0.0.1:{vport}/api/journal/runs/{run_id}")["run"]["counts"]
            journaled = counts["added"] + counts["exists"] + counts["errors"]
    finally:
        if vem:
            vem.stop()
        standin.stop()
    result = summarise(name, pages, latency)
    result["journal_rows"] = journaled
    result.update(journal_size(work / "vemora") if run_id is not None else
                  {"journal_left": {}, "journal_bytes": None})
    return result


def journal_size(wd):
    """The journal's files as vemora left them after its stop, and the size of the journal
    once SQLite has folded the WAL back into it: what it keeps of the run."""
    left = {p.name: p.stat().st_size for p in journal_files(wd)}
    con = sqlite3.connect(wd / JOURNAL)
    try:
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        con.close()
    return {"journal_left": left, "journal_bytes": (wd / JOURNAL).stat().st_size}


def summarise(name, pages, latency):
    rows = sum(p["rows"] for p in pages)
    seconds = sum(p["seconds"] for p in pages)
    calls = sum(sum(p["calls"].values()) for p in pages)
    directory_ok = all(p["calls"].get(f"{verb}_{k}", 0) <= p["objects"][k]
                       for p in pages for k in KINDS for verb in ("get", "add"))
    # Every call keeps one of the 20 workers busy for `latency`.
    bound_seconds = calls * latency / WORKERS
    return {"selection": name, "pages": len(pages), "rows": rows, "seconds": round(seconds, 2),
            "rows_per_s": round(rows / seconds, 1), "calls": calls,
            "add_house_bound_rows_per_s": round(WORKERS / latency, 1),
            "calls_bound_rows_per_s": round(rows / bound_seconds, 1),
            "of_calls_bound": round(bound_seconds / seconds, 3),
            "errors": sum(p["stats"]["errors"] for p in pages),
            "directory_calls_within_distinct_objects": directory_ok,
            "page_detail": pages}


def per_100k(r):
    if not r["journal_bytes"] or not r["rows"]:
        return None
    return r["journal_bytes"] * 100000 / r["rows"]


def mib(n):
    return "-" if n is None else f"{n / 2**20:.2f} MiB"


def print_comparison(rounds):
    """Before (baseline) and after side by side: `rounds` is a list of {selection: {label: result}}."""
    print(f"{'selection':<9} {'rows':>6} {'bound':>6}  {'rows/s before':>15} {'of bound':>9}  "
          f"{'rows/s after':>15} {'of bound':>9}  {'after/before':>12}  {'journal':>10} {'per 100k rows':>13}")
    for name in rounds[0]:
        before = [r[name]["before"] for r in rounds]
        after = [r[name]["after"] for r in rounds]

        def span(results, key, fmt):
            values = sorted(x[key] for x in results)
            return fmt(values[0]) if values[0] == values[-1] else f"{fmt(values[0])}–{fmt(values[-1])}"

        ratio = sum(a["rows_per_s"] for a in after) / sum(b["rows_per_s"] for b in before)
        last = after[-1]
        print(f"{name:<9} {last['rows']:>6} {last['calls_bound_rows_per_s']:>6}  "
              f"{span(before, 'rows_per_s', str):>15} {span(before, 'of_calls_bound', '{:.0%}'.format):>9}  "
              f"{span(after, 'rows_per_s', str):>15} {span(after, 'of_calls_bound', '{:.0%}'.format):>9}  "
              f"{ratio:>12.3f}  {mib(last['journal_bytes']):>10} {mib(per_100k(last)):>13}")
    print("(bound in rows/s: 20 workers x latency per call; before: the baseline binary, after: the one "
          "with the journal; journal: vemora-journal.sqlite after the run, its WAL folded back)")
    for name in rounds[0]:
        for r in rounds:
            print(f"  {name}: {journal_line(r[name]['after'])}")


def journal_line(r):
    left = ", ".join(f"{n} {b}" for n, b in sorted(r["journal_left"].items())) or "no file"
    return (f"{r['journal_rows']} rows journaled of {r['rows']} pushed; left after the stop: {left} bytes; "
            f"{r['journal_bytes']} bytes with the WAL folded back, {mib(per_100k(r))} per 100,000 rows")


def print_table(results):
    print(f"{'selection':<9} {'rows':>6} {'pages':>5} {'s':>6} {'rows/s':>7} {'calls':>6} "
          f"{'calls bound':>11} {'of it':>6} {'dir. calls <= objects':>21} "
          f"{'errors':>6}")
    for r in results:
        print(f"{r['selection']:<9} {r['rows']:>6} {r['pages']:>5} {r['seconds']:>6} {r['rows_per_s']:>7} "
              f"{r['calls']:>6} {r['calls_bound_rows_per_s']:>11} {r['of_calls_bound']:>6.0%} "
              f"{str(r['directory_calls_within_distinct_objects']):>21} {r['errors']:>6}")
    print("(bound in rows/s: 20 workers x latency per call)")
    for r in results:
        print(f"\n{r['selection']}: per page (seconds, calls by action, distinct objects)")
        for p in r["page_detail"]:
            dirs = " ".join(f"{k}={p['calls'].get('get_' + k, 0)}/{p['calls'].get('add_' + k, 0)}/{p['objects'][k]}"
                            for k in KINDS)
            print(f"  {p['offset']:>6} {p['seconds']:6.2f}s add_house={p['calls'].get('add_house', 0)} {dirs}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=str(REPO / "build" / "vemora"))
    ap.add_argument("--baseline-binary", help="a build from before the journal: each selection is pushed "
                    "by it and by --binary, and both results printed side by side")
    ap.add_argument("--repeat", type=int, default=1, help="rounds of baseline then binary (with a baseline)")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/tmp/vemora-bench-erp"))
    ap.add_argument("--latency", type=float, default=0.02)
    ap.add_argument("--street-region-houses", type=int, default=600000)
    ap.add_argument("--rows", type=int, default=10000, help="rows to push per selection")
    ap.add_argument("--region-houses", type=int, default=10000)
    ap.add_argument("--skip", default="", help="comma-separated: street,region")
    args = ap.parse_args()
    args.binary = str(Path(args.binary).resolve())
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    skip = set(filter(None, args.skip.split(",")))
    selections = []
    if "street" not in skip:
        region = region_file(work, args.street_region_houses)
        city, street, count = lenina(region)
        log(f"street: ул Ленина, {count} houses")
        selections.append(("street", region, city, street))
    if "region" not in skip:
        selections.append(("region", region_file(work, args.region_houses), None, None))

    if not args.baseline_binary:
        results = [run_selection(name, args.binary, region, city, street, args.latency, work, args.rows)
                   for name, region, city, street in selections]
        print_table(results)
        for r in results:
            if r["journal_bytes"] is not None:
                print(f"{r['selection']}: {journal_line(r)}")
        (work / "results.json").write_text(json.dumps(results, indent=1, ensure_ascii=False), encoding="utf-8")
        return 0

    binaries = [("before", str(Path(args.baseline_binary).resolve())), ("after", args.binary)]
    rounds = []
    for n in range(args.repeat):
        rounds.append({})
        for name, region, city, street in selections:
            # Alternate which program goes first, so that a drift in the machine's load
            # does not always favour the same one.
            for label, binary in (binaries if n % 2 == 0 else binaries[::-1]):
                log(f"round {n + 1}: {name} with {label}: {binary}")
                rounds[-1].setdefault(name, {})[label] = run_selection(
                    name, binary, region, city, street, args.latency, work, args.rows)
    for label in ("before", "after"):
        print(f"\n{label}: {dict(binaries)[label]}")
        print_table([r[name][label] for r in rounds for name in r])
    print()
    print_comparison(rounds)
    (work / "results.json").write_text(json.dumps(rounds, indent=1, ensure_ascii=False), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
