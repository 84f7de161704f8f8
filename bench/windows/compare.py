#!/usr/bin/python3
"""vemora.exe under Wine against the Linux build: start-up to the first answer, measured here,
and the query and download benches' results of both builds side by side. Run through
bench/windows/run.sh. Standard library only."""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

KEY = "bench-region-key"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_answer(binary, region, work):
    """Seconds from starting the program to its first answer to GET /api/settings, and
    whether the region was open by then."""
    port = free_port()
    workdir = Path(tempfile.mkdtemp(prefix="startup-", dir=work))
    (workdir / ".env").write_text(f"REGIONS_DIR={region.parent}\nACTIVE_REGION=50\n")
    env = {**os.environ, "ADDR": f"127.0.0.1:{port}", "VEMORA_BROWSER": "none", "REGION_DB_KEY": KEY,
           "HOME": str(workdir)}
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/settings", timeout=5) as r:
                    ready = json.load(r)["database_ready"]
                return time.monotonic() - t0, ready
            except OSError:
                if proc.poll() is not None or time.monotonic() - t0 > 60:
                    raise RuntimeError(f"{binary} did not answer")
                time.sleep(0.005)
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=20)


def search_p50(results):
    return {r["kind"]: r["vemora"]["p50"] for r in results["results"]
            if r["part"] == "search" and r["db"] == "plain" and r["clients"] == 1}


def rows_per_second(results):
    return {f"{r['part']} ({r['db']})": results["rows"] / min(x["seconds"] for x in r["runs"])
            for r in results["results"] if r["part"] in ("listing 3.19", "simple export")}


def main():
    ap = argparse.ArgumentParser()
    for name in ("--linux", "--wine", "--region", "--work"):
        ap.add_argument(name, required=True)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    work, region = Path(args.work), Path(args.region)

    print("| start-up to first answer | median s | min s | max s | region open |\n|---|---|---|---|---|")
    for build in ("linux", "wine"):
        runs = [first_answer(getattr(args, build), region, work) for _ in range(args.runs)]
        secs = [s for s, _ in runs]
        print(f"| {build} | {statistics.median(secs):.3f} | {min(secs):.3f} | {max(secs):.3f} | "
              f"{sum(ready for _, ready in runs)}/{len(runs)} |")

    query = {b: json.loads((work / f"query-{b}.json").read_text()) for b in ("linux", "wine")}
    linux, wine = search_p50(query["linux"]), search_p50(query["wine"])
    print("\n| search p50, 1 client, plain file | linux ms | wine ms | wine / linux |\n|---|---|---|---|")
    for kind in linux:
        print(f"| {kind} | {linux[kind]:.3f} | {wine[kind]:.3f} | {wine[kind] / linux[kind]:.2f} |")
    linux, wine = rows_per_second(query["linux"]), rows_per_second(query["wine"])
    print("\n| full region | linux rows/s | wine rows/s | wine / linux |\n|---|---|---|---|")
    for part in linux:
        print(f"| {part} | {linux[part]:,.0f} | {wine[part]:,.0f} | {wine[part] / linux[part]:.2f} |")

    dist = {b: json.loads((work / f"dist-{b}.json").read_text()) for b in ("linux", "wine")}
    print("\n| download | linux s | wine s | wine peak MiB | wine / curl+sha256sum |\n|---|---|---|---|---|")
    for lin, win in zip(dist["linux"], dist["wine"]):
        print(f"| {lin['size_mib']:.0f} MiB | {lin['vemora_s']:.2f} | {win['vemora_s']:.2f} | "
              f"{win['vemora_peak_mib']:.1f} | {win['speed_ratio']:.2f}× faster |")


if __name__ == "__main__":
    main()
