#!/usr/bin/python3
"""The sandbox: vemora on a generated demo region, with local stand-ins (tests/fakes) for every
service it calls, in a fresh temporary directory. Started by scripts/demo after the build.

    /usr/bin/python3 tools/sandbox.py [--binary build/vemora] [--houses 2000] [--port 0]
                                      [--geocoder-delay 0.3]

- UserSide holds part of the demo region (two settlements, a few streets each, some houses with
  coordinates, some with customers), so a push finds some houses and adds the others, the
  directory lookups list cities and streets and a backfill has houses to fill in;
- Yandex and Nominatim answer from the regions' own houses (in every form vemora sends an address:
  push, backfill and CSV listing) after a short delay, miss about one address in seven and find
  only the street of about one in six of the rest;
- the distribution service offers three regions made on the spot: a newer file of the demo region
  (the Regions tab shows an update), an encrypted one (with the key vemora is given here) and a
  plain one.

vemora gets the ERP in the .env written here (ERP_URL, ERP_KEY) and the other services through its
environment (NOMINATIM_URL, YANDEX_GEOCODER_URL, DISTRIBUTION_URL, DISTRIBUTION_API_KEY), plus
VEMORA_SANDBOX=1, which makes the page show that the services are stand-ins. It opens its window
as usual (VEMORA_BROWSER=none: no window). When vemora ends (its window closed; a restart after a
settings save is followed to the new process) or on Ctrl-C / SIGTERM, everything started here is
stopped and the directory removed. When the sandbox itself is killed (SIGKILL), a watchdog process
it started notices (its end of a pipe closes) and does the same; the stand-ins end on their own
then. A directory left by a sandbox killed before its watchdog ran is removed by the next start.
Lines starting "sandbox:" on standard output say where things are; vemora's own output follows
them.
"""

import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "tests" / "fakes"))

import gen_region  # noqa: E402
from control import FakeServices  # noqa: E402

DEMO_REGION = "77"
ERP_KEY = "sandbox-erp-key"
YANDEX_KEY = "sandbox-yandex-key"
SANDBOX_YANDEX_DAILY_LIMIT = 1000
DIST_KEY = "sandbox-distribution-key"
REGION_KEY = "sandbox-region-key"
STREET_LEVEL_EVERY = 6

# Settings of the developer's own environment that must not reach the sandbox's vemora: it talks
# only to the stand-ins.
SETTING_VARS = ("ADDR", "REGIONS_DIR", "ACTIVE_REGION", "ERP_URL", "ERP_KEY", "CSV_VERSION",
                "ERP_TIMEOUT_SEC", "MAX_PAGE_SIZE", "GEOCODER_PROVIDER",
                "GEOCODER_FALLBACK_TO_YANDEX", "YANDEX_GEOCODER_API_KEY", "OSM_DELAY",
                "GEOCODER_ACCEPT_STREET_LEVEL", "REGION_DB_KEY", "DISTRIBUTION_URL",
                "DISTRIBUTION_API_KEY", "NOMINATIM_URL",
                "YANDEX_GEOCODER_URL", "CORS_ALLOWED_ORIGINS", "ALLOWED_HOSTS", "VEMORA_SANDBOX")


ROOT_PREFIX = "vemora-sandbox-"
PID_FILE = "sandbox.pid"


class Stop(Exception):
    """Ctrl-C or SIGTERM."""


def say(text):
    print(f"sandbox: {text}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def become_subreaper():
    """Orphans of vemora (the process left by a restart, browser helpers) become our children,
    so they can be found and reaped here (Linux)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def group_members(pgid):
    """(pid, executable) of the living processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            state, _ppid, pgrp = stat[stat.rindex(")") + 2:].split()[:3]
            if int(pgrp) != pgid or state == "Z":
                continue
            exe = os.readlink(f"/proc/{entry}/exe")
        except (OSError, ValueError):
            continue
        members.append((int(entry), exe))
    return members


def reap(pgid):
    while True:
        try:
            pid, _ = os.waitpid(-pgid, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_group(pgid, grace=5.0):
    """SIGTERM to the whole group, SIGKILL to what is left after the grace period."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, grace)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            reap(pgid)
            if not group_members(pgid):
                return
            time.sleep(0.05)


class Sandbox:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.realpath(args.binary)
        remove_leftovers()
        self.root = Path(tempfile.mkdtemp(prefix=ROOT_PREFIX))
        (self.root / PID_FILE).write_text(str(os.getpid()))
        self.work = self.root / "work"
        self.regions = self.work / "regions"
        self.catalogue = self.root / "catalogue"
        self.fakes = None
        self.pgid = None
        self.watchdog = None

    def start(self):
        started = time.monotonic()
        for d in (self.regions, self.catalogue, self.root / "home", self.root / "tmp"):
            d.mkdir(parents=True)
        demo = self.regions / f"gar_{DEMO_REGION}.sqlite"
        gen_region.generate(str(demo), region=DEMO_REGION, houses=self.args.houses, indexes=True)
        self.fakes = FakeServices().start()
        plains = self.offer_regions()
        # some houses found only as their street, so the backfill's "approximate" counter moves
        self.fakes.geocoders_region([demo, *plains], street_every=STREET_LEVEL_EVERY)
        self.fakes.yandex_configure(api_key=YANDEX_KEY)
        # The stand-ins hold to the services' policies: one Nominatim request a second from all
        # clients together, and a daily quota of the Yandex key.
        self.fakes.nominatim_configure(min_interval=1)
        self.fakes.post("yandex/configure", {"daily_limit": SANDBOX_YANDEX_DAILY_LIMIT})
        for service in ("yandex", "nominatim"):
            self.fakes.fault(service, "delay", times=None, delay_s=self.args.geocoder_delay)
        self.fakes.userside_configure(key=ERP_KEY)
        seeded = self.fakes.userside_seed_region(demo, settlements=2, streets=4, houses=8)
        port = self.args.port or free_port()
        self.write_env(port)
        self.start_vemora()
        url = f"http://127.0.0.1:{port}"
        self.wait_listening(port)
        names = ", ".join(c["name"] for c in seeded["cities"])
        say(f"page      {url}")
        say(f"workdir   {self.root}")
        say(f"services  {self.fakes.base_url} (UserSide, Yandex, Nominatim, distribution)")
        say(f"UserSide  {names}: {seeded['houses']} houses, {seeded['with_coord']} with "
            f"coordinates, {seeded['with_customers']} with customers")
        say(f"ready in {time.monotonic() - started:.1f} s; close the window or press Ctrl-C "
            f"to stop")

    def offer_regions(self):
        """Three regions in the catalogue; returns their plain files for the geocoders."""
        small = max(gen_region.MIN_HOUSES, self.args.houses // 4)
        offers = [
            # the demo region again, made differently: the local copy is out of date
            dict(code=DEMO_REGION, houses=self.args.houses, seed=2,
                 updated_at="2026-12-01T06:00:00Z"),
            dict(code="50", houses=small, encrypted=True, updated_at="2026-11-20T06:00:00Z"),
            dict(code="76", houses=small, updated_at="2026-11-02T06:00:00Z"),
        ]
        plains = []
        for offer in offers:
            folder = self.catalogue / offer["code"]
            folder.mkdir()
            made = self.fakes.dist_generate(DIST_KEY, folder=folder, region_key=REGION_KEY,
                                            binary=self.binary, **offer)
            plains.append(made["plain_path"])
        return plains

    def write_env(self, port):
        settings = {
            "ADDR": f"127.0.0.1:{port}",
            "REGIONS_DIR": str(self.regions),
            "ACTIVE_REGION": DEMO_REGION,
            "ERP_URL": self.fakes.userside_url,
            "ERP_KEY": ERP_KEY,
            "GEOCODER_PROVIDER": "yandex",
            "YANDEX_GEOCODER_API_KEY": YANDEX_KEY,
            "OSM_DELAY": str(self.args.geocoder_delay),
        }
        text = "".join(f"{k}={v}\n" for k, v in settings.items())
        (self.work / ".env").write_text(text, encoding="utf-8")

    def start_vemora(self):
        env = {k: v for k, v in os.environ.items() if k not in SETTING_VARS}
        env.update(self.fakes.env())
        env.update({
            "DISTRIBUTION_API_KEY": DIST_KEY,
            "REGION_DB_KEY": REGION_KEY,
            "VEMORA_SANDBOX": "1",
            # its Nominatim stand-in plays the public service: vemora keeps to its pace
            "NOMINATIM_PUBLIC_POLICY": "1",
            # the window's profile and whatever the browser keeps in HOME stay in our directory
            "HOME": str(self.root / "home"),
            "TMPDIR": str(self.root / "tmp"),
        })
        become_subreaper()
        proc = subprocess.Popen([self.binary], cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.pgid = proc.pid
        # In a session of its own, so whatever ends this process and its group leaves it running.
        self.watchdog = subprocess.Popen([sys.executable, __file__, "--watch", str(self.pgid), str(self.root)],
                                         stdin=subprocess.PIPE, start_new_session=True)

    def wait_listening(self, port, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reap(self.pgid)
            if not self.vemora_running():
                raise RuntimeError("vemora ended during start-up (see its log above)")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"vemora does not listen on port {port}")

    def vemora_running(self):
        return any(exe == self.binary for _, exe in group_members(self.pgid))

    def follow(self):
        """Returns when no vemora is left in the group: a restart after a settings save starts
        the new process before the old one ends, so it is followed."""
        while self.vemora_running():
            try:
                os.waitpid(-self.pgid, 0)  # any member ends; we adopt the group's orphans
            except ChildProcessError:
                time.sleep(1)
        say("vemora ended")

    def close(self):
        if self.pgid is not None:
            stop_group(self.pgid)
        if self.fakes is not None:
            self.fakes.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        if self.watchdog is not None:
            self.watchdog.stdin.close()  # nothing left for it to do
            self.watchdog.wait()
        say(f"stopped; removed {self.root}")


def process_alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def remove_leftovers():
    """Removes the directories of sandboxes that no longer run (killed before their watchdog
    could clean up)."""
    for d in Path(tempfile.gettempdir()).glob(ROOT_PREFIX + "*"):
        try:
            pid = int((d / PID_FILE).read_text())
        except (OSError, ValueError):
            continue  # not ours to judge
        if not process_alive(pid):
            shutil.rmtree(d, ignore_errors=True)
            say(f"removed {d}, left by a sandbox that no longer runs")


def watch(pgid, root):
    """The watchdog: waits until the sandbox's end of the pipe closes, then stops vemora's
    process group and removes the directory, whatever is left of them."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    while sys.stdin.buffer.read(4096):
        pass
    if any(True for _ in group_members(pgid)):
        stop_group(pgid)
    shutil.rmtree(root, ignore_errors=True)
    return 0


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "vemora"))
    ap.add_argument("--houses", type=int, default=2000, help="houses of the demo region")
    ap.add_argument("--port", type=int, default=0, help="vemora's port (default: a free one)")
    ap.add_argument("--geocoder-delay", type=float, default=0.3,
                    help="seconds each geocoder answer takes; also OSM_DELAY")
    return ap.parse_args(argv)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--watch"]:
        return watch(int(argv[1]), Path(argv[2]))
    args = parse_args(argv)

    def on_signal(signum, frame):
        raise Stop()

    # SIGINT too: a shell may have started us with it ignored, and Ctrl-C must still stop us
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, on_signal)
    sandbox = Sandbox(args)
    try:
        sandbox.start()
        sandbox.follow()
    except Stop:
        pass
    except Exception as e:  # a failed start still cleans up; the reason goes to the operator
        print(f"sandbox: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        sandbox.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
