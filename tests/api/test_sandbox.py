"""The sandbox (tools/sandbox.py, started by scripts/demo): vemora with every tab working on the
stand-ins, and nothing left behind once it stops. Also the route through which the page learns
that it runs in one."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BINARY, REPO, UNDER_WINE, _SETTING_VARS
from vemora_client import Vemora

SANDBOX = REPO / "tools" / "sandbox.py"
# The sandbox is a tool of the Linux development machine: it follows vemora's processes by
# their Linux program, which under Wine is Wine's.
LINUX_TOOL = pytest.mark.skipif(UNDER_WINE, reason="the sandbox runs the Linux program")


@pytest.mark.parametrize("value, expected", [("1", True), (None, False), ("0", False)])
def test_the_page_learns_whether_it_runs_in_a_sandbox(make_vemora, region_cache, value, expected):
    env = {} if value is None else {"VEMORA_SANDBOX": value}
    r = make_vemora(regions=[region_cache()], env=env).api.get("/api/sandbox")
    assert r.status == 200 and r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.text == f'{{"sandbox":{str(expected).lower()}}}\n'


def descendants(root):
    """Pids of the living processes below `root`."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] != "Z":
                parent[int(entry)] = int(fields[1])
    found, todo = set(), [root]
    while todo:
        pid = todo.pop()
        kids = [p for p, pp in parent.items() if pp == pid]
        found.update(kids)
        todo += kids
    return found


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(pred, what, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Running:
    """A sandbox process with its output in files."""

    def __init__(self, tmp_path):
        env = {k: v for k, v in os.environ.items() if k not in _SETTING_VARS}
        env["VEMORA_BROWSER"] = "none"
        self.out = tmp_path / "sandbox.out"
        self.err = tmp_path / "sandbox.err"
        self.proc = subprocess.Popen(
            [sys.executable, str(SANDBOX), "--binary", str(BINARY), "--houses", "600",
             "--geocoder-delay", "0.01"],
            env=env, stdin=subprocess.DEVNULL, stdout=open(self.out, "wb"),
            stderr=open(self.err, "wb"))

    def said(self, name):
        text = self.out.read_text(encoding="utf-8", errors="replace")
        m = re.search(rf"^sandbox: {name}\s+(\S+)", text, re.M)
        return m.group(1) if m else None

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the sandbox ended with {self.proc.returncode}:\n{self.log()}")
        return self.said("ready")

    def log(self):
        return self.out.read_text(errors="replace") + self.err.read_text(errors="replace")


@pytest.fixture
def sandbox(tmp_path):
    s = Running(tmp_path)
    yield s
    if s.proc.poll() is None:
        s.proc.kill()
        s.proc.wait()


def call(url, method, path, body=None, timeout=120, **kw):
    r = Vemora(url).request(method, path, body=body, timeout=timeout, **kw)
    assert r.status == 200, (path, r)
    return r.json()


@LINUX_TOOL
def test_sandbox_works_through_vemora_and_leaves_nothing_behind(sandbox):
    wait_for(sandbox.ready, "the sandbox to come up")
    url, workdir = sandbox.said("page"), Path(sandbox.said("workdir"))
    started = descendants(sandbox.proc.pid)
    assert len(started) >= 2, sandbox.log()       # the stand-ins and vemora at least
    assert call(url, "GET", "/api/sandbox") == {"sandbox": True}

    # a push of one settlement: the ERP knows some of its houses, the rest are added
    cities = call(url, "POST", "/api/admin/erp_cities", {})["data"]
    assert len(cities) == 2
    erp_city = cities[0]
    (gar_city,) = [c for c in call(url, "GET", "/api/search_city",
                                   params={"region_code": "77", "city_name": erp_city["name"]})
                   if c["city_name"] == erp_city["name"]]
    env = call(url, "GET", "/api/settings")["env"]
    body = {"erp_url": env["erp_url"], "erp_key": env["erp_key"], "region_code": "77",
            "city_object_id": gar_city["city_object_id"]}
    added = exists = offset = 0
    while True:
        page = call(url, "POST", "/api/push_to_erp", dict(body, offset=offset))
        added += page["stats"]["added"]
        exists += page["stats"]["exists"]
        assert page["stats"]["errors"] == 0, page
        if page["finished"]:
            break
        offset += page["processed_count"]
    assert added > 0 and exists > 0

    # a backfill of one street: houses without coordinates get the geocoder's points
    streets = call(url, "POST", "/api/admin/erp_streets", {"city_id": erp_city["id"]})["data"]
    answer = call(url, "POST", "/api/admin/backfill_erp_coords",
                  {"street_id": streets[0]["id"], "sleep_ms": 0})
    assert answer["status"] == "ok"
    assert answer["stats"]["ok"] > 0 and answer["stats"]["skip_has_coord"] > 0, answer
    # some houses are found only as their street: the operator sees that counter move
    approximate = answer["stats"]["geo_approx"]
    for street in streets[1:]:
        if approximate:
            break
        approximate = call(url, "POST", "/api/admin/backfill_erp_coords",
                           {"street_id": street["id"], "sleep_ms": 0})["stats"]["geo_approx"]
    assert approximate > 0

    # the CSV with coordinates of a street: the stand-ins know the listing's form of an address
    (gar_street, *_) = [s for s in call(url, "GET", "/api/search_street", params={
        "region_code": "77", "city_object_id": gar_city["city_object_id"], "street_name": streets[0]["name"]})
        if s["street_name"] == streets[0]["name"]]
    r = Vemora(url).get("/api/get_addr", params={"region_code": "77", "with_coordinates": "1", "street_level": "8",
                                                 "street_object_id": gar_street["street_object_id"]}, timeout=120)
    assert r.status == 200, r
    cells = [line.rsplit(";", 1)[-1] for line in r.text.splitlines()[1:]]
    assert cells and any(cells), r.text

    # the catalogue offers an update of the open region; the encrypted region downloads and opens
    # with the key vemora was given
    catalogue = {e["region_code"]: e for e in call(url, "GET", "/api/distribution/regions")}
    assert set(catalogue) == {"77", "50", "76"}
    assert catalogue["77"].get("update_available") and catalogue["77"].get("local_active")
    assert catalogue["50"]["encrypted"] and not catalogue["50"].get("local_downloaded")
    got = call(url, "POST", "/api/distribution/download", {"region_code": "50"})
    assert got["status"] == "ok" and got["path"].endswith("gar_50.sqlite.enc")
    assert Path(got["path"]).is_file()
    call(url, "POST", "/api/database/activate", {"region_code": "50"})
    assert call(url, "GET", "/api/get_region")

    # a settings save restarts vemora; the sandbox follows the new process
    settings = call(url, "GET", "/api/settings")
    settings["env"]["csv_version"] = "3.19"
    call(url, "POST", "/api/settings", settings)
    wait_for(lambda: _settings_answer(url) == "3.19", "the restarted vemora", 30)
    started |= descendants(sandbox.proc.pid)

    sandbox.proc.send_signal(signal.SIGTERM)
    assert sandbox.proc.wait(timeout=60) == 0, sandbox.log()
    assert not workdir.exists()
    assert [p for p in started if alive(p)] == []
    assert "stopped; removed" in sandbox.log()


def _settings_answer(url):
    try:
        r = Vemora(url).get("/api/settings", timeout=2)
    except OSError:
        return None
    return r.json()["env"]["csv_version"] if r.status == 200 else None


@LINUX_TOOL
def test_a_killed_sandbox_takes_vemora_and_its_directory_along(tmp_path):
    # A directory left by a sandbox that died before its watchdog ran: the next start removes it.
    dead = subprocess.Popen(["true"])
    dead.wait()
    leftover = Path(tempfile.mkdtemp(prefix="vemora-sandbox-"))
    (leftover / "sandbox.pid").write_text(str(dead.pid))
    (leftover / "work").mkdir()
    (leftover / "work" / ".env").write_text("ERP_KEY=old\n")
    sandbox = Running(tmp_path)
    try:
        wait_for(sandbox.ready, "the sandbox to come up")
        assert not leftover.exists()
        url, workdir = sandbox.said("page"), Path(sandbox.said("workdir"))
        started = descendants(sandbox.proc.pid)
        sandbox.proc.send_signal(signal.SIGKILL)
        sandbox.proc.wait()
        wait_for(lambda: not workdir.exists(), "the directory to go", timeout=30)
        wait_for(lambda: not [p for p in started if alive(p)], "every process to end", timeout=30)
        with pytest.raises(OSError):
            Vemora(url).request("GET", "/api/sandbox", timeout=2)
    finally:
        if sandbox.proc.poll() is None:
            sandbox.proc.kill()
