#!/usr/bin/python3
"""Region download benchmark: vemora receiving a generated region file from the fake
distribution service over loopback (one pass: socket -> file + SHA-256, synced, renamed,
sidecar written), against the two-pass floor a user would otherwise take: `curl -o FILE`
followed by `sha256sum FILE`.

For each size it reports the best of --repeat runs (seconds and MiB/s) and vemora's peak
resident memory over the runs (VmHWM of a fresh process minus its resident size after
start-up), next to the larger peak of curl and sha256sum. All big files live in --work and are
deleted at the end, also after a failure.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "fakes"))
from control import FakeServices  # noqa: E402

KEY = "bench-key"
CODE = "50"
MIB = 1 << 20


def generate(path, size):
    """Random content, written in 4 MiB blocks."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(os.urandom(n))
            left -= n


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


class Vemora:
    def __init__(self, binary, workdir, fake):
        self.workdir = workdir
        self.regions = workdir / "regions"
        self.regions.mkdir(parents=True, exist_ok=True)
        (workdir / ".env").write_text(f"REGIONS_DIR={self.regions}\n")
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("ADDR", "REGIONS_DIR", "ACTIVE_REGION")}
        env.update(fake.env())
        env.update({"ADDR": f"127.0.0.1:{self.port}", "VEMORA_BROWSER": "none", "HOME": str(workdir),
                    "DISTRIBUTION_API_KEY": KEY, "ERP_TIMEOUT_SEC": "600"})
        self.proc = subprocess.Popen([str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(workdir / "stderr.log", "ab"))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("vemora did not start")

    def start_rss(self):
        return proc_status(self.proc.pid, "VmRSS")

    def download(self, baseline):
        """Seconds of one download and the peak resident memory above `baseline`."""
        for p in self.regions.iterdir():
            p.unlink()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/distribution/download",
                                     data=json.dumps({"region_code": CODE}).encode(), method="POST")
        t0 = time.perf_counter()
        with urllib.request.urlopen(req, timeout=900) as resp:
            answer = json.loads(resp.read())
        seconds = time.perf_counter() - t0
        peak = proc_status(self.proc.pid, "VmHWM") - baseline
        return seconds, peak, answer["sha256"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def timed(args):
    """Runs a command under /usr/bin/time; seconds, peak resident bytes, standard output."""
    t0 = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *args], check=True, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    return seconds, int(out.stderr.strip().splitlines()[-1]) * 1024, out.stdout


def curl_then_sha256sum(url, target):
    if target.exists():
        target.unlink()
    t_curl, m_curl, _ = timed(["curl", "-sS", "--fail", "--noproxy", "*", "-H", f"X-API-Key: {KEY}",
                               "-o", str(target), url])
    t_sum, m_sum, out = timed(["sha256sum", str(target)])
    return t_curl, t_sum, m_curl, m_sum, out.split()[0]


def bench_size(fake, binary, work, size, repeat):
    """A fresh vemora per size, so its peak memory above the start-up size is the size's own."""
    source = work / f"source_{size}.bin"
    generate(source, size)
    want = fake.dist_file(CODE, path=source)["sha256"]
    fake.dist_catalogue(KEY, [fake.region_entry(CODE, "Bench", size_bytes=size, sha256=want)])
    url = f"{fake.dist_url}/api/distribution/files/{CODE}"
    ours, floor = [], []
    vemora = Vemora(binary, work / "vemora", fake)
    try:
        baseline = vemora.start_rss()
        for _ in range(repeat):  # alternate, so both see the same machine state
            seconds, peak, got = vemora.download(baseline)
            assert got == want, "vemora's hash differs"
            ours.append((seconds, peak))
            t_curl, t_sum, m_curl, m_sum, got = curl_then_sha256sum(url, work / "curl.bin")
            assert got == want, "sha256sum's hash differs"
            floor.append((t_curl + t_sum, t_curl, t_sum, max(m_curl, m_sum)))
    finally:
        vemora.stop()
        for p in (source, work / "curl.bin", *vemora.regions.iterdir()):
            if p.exists():
                p.unlink()
    best_ours = min(ours)
    best_floor = min(floor)
    return {
        "size_mib": size / MIB,
        "vemora_s": best_ours[0],
        "vemora_mib_s": size / MIB / best_ours[0],
        "vemora_peak_mib": max(p for _, p in ours) / MIB,
        "floor_s": best_floor[0],
        "curl_s": best_floor[1],
        "sha256sum_s": best_floor[2],
        "floor_mib_s": size / MIB / best_floor[0],
        "floor_peak_mib": max(f[3] for f in floor) / MIB,
        "speed_ratio": best_floor[0] / best_ours[0],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", default="/tmp/vemora-bench-dist")
    ap.add_argument("--sizes-mib", default="64,1024", help="file sizes to compare, MiB")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    sizes = [int(s) * MIB for s in args.sizes_mib.split(",")]
    free = shutil.disk_usage(work).free
    if free < 3 * max(sizes):
        sys.exit(f"need {3 * max(sizes) // MIB} MiB free in {work}, have {free // MIB}")

    results = []
    with FakeServices().start() as fake:
        fake.reset()
        for size in sizes:
            results.append(bench_size(fake, Path(args.binary).resolve(), work, size, args.repeat))

    print(f"{'size MiB':>8} | {'vemora s':>8} {'MiB/s':>7} {'peak MiB':>8} | "
          f"{'curl s':>6} {'sum s':>6} {'total s':>7} {'MiB/s':>7} {'peak MiB':>8} | {'speed ×':>7}")
    for r in results:
        print(f"{r['size_mib']:8.0f} | {r['vemora_s']:8.2f} {r['vemora_mib_s']:7.0f} {r['vemora_peak_mib']:8.1f} | "
              f"{r['curl_s']:6.2f} {r['sha256sum_s']:6.2f} {r['floor_s']:7.2f} {r['floor_mib_s']:7.0f} "
              f"{r['floor_peak_mib']:8.1f} | {r['speed_ratio']:7.2f}")
    (work / "results.json").write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
