"""POST /api/distribution/download: verified downloads from the fake distribution service,
where the file lands, when it is opened, and what every failure leaves behind."""

import json
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from conftest import program_path

from distribution_helpers import (KEY, active_code, download, mtime_ns, publish, serve, sha,
                                  snapshot, start, temporaries)

FILES_PATH = "/dist/api/distribution/files/"


def region_bytes(region_cache, **kw):
    return Path(region_cache(houses=50, **kw)).read_bytes()


# ---- success ----

SUCCESS = [
    # id, open region 77?, ACTIVE_REGION, code, catalogue "encrypted", X-Encrypted, file name,
    # opened afterwards (the active code)
    ("plain, none open", False, None, "50", False, None, "gar_50.sqlite", "50"),
    ("encrypted, none open", False, None, "50", True, None, "gar_50.sqlite.enc", "50"),
    ("X-Encrypted 1 on a plain entry", False, None, "50", False, " 1 ", "gar_50.sqlite.enc", "50"),
    ("X-Encrypted 0 leaves the entry in charge", True, None, "50", True, "0", "gar_50.sqlite.enc", "77"),
    ("X-Encrypted other than 1 on a plain entry", True, None, "50", False, "yes", "gar_50.sqlite", "77"),
    ("other region, no ACTIVE_REGION", True, None, "50", False, None, "gar_50.sqlite", "77"),
    ("other region, ACTIVE_REGION names the open one", True, "77", "50", False, None, "gar_50.sqlite", "77"),
    ("ACTIVE_REGION names it: encrypted replaces the open plain", True, "77", "77", True, None,
     "gar_77.sqlite.enc", "77"),
    ("ACTIVE_REGION names it, same path: replaced in place", True, "77", "77", False, None,
     "gar_77.sqlite", "77"),
]


@pytest.mark.parametrize("case", SUCCESS, ids=[c[0] for c in SUCCESS])
def test_download_stores_verifies_and_opens_by_the_rules(case, fake, make_vemora, region_cache, tmp_path):
    _, open77, active, code, cat_enc, x_enc, name, opened = case
    encrypted_file = name.endswith(".enc")
    data = region_bytes(region_cache, code=code, encrypted=encrypted_file, seed=3)
    publish(fake, [fake.region_entry(code, "Регион", encrypted=cat_enc, data=data)],
            [(code, data, {"encrypted": x_enc})])
    inst = start(make_vemora, tmp_path, regions=[region_cache()] if open77 else [], active=active)
    assert inst.api.get("/api/settings").json()["database_ready"] is open77
    dotenv = (inst.workdir / ".env").read_bytes()

    r = download(inst, code)
    assert r.status == 200, r.text
    body = r.json()
    target = inst.regions_dir / name
    assert list(body) == ["local_active", "path", "region_code", "sha256", "status"]
    assert body == {"local_active": opened == code, "path": program_path(target), "region_code": code,
                    "sha256": sha(data), "status": "ok"}
    assert target.read_bytes() == data
    sidecar = json.loads(Path(str(target) + ".sha256").read_bytes())
    assert sidecar == {"sha256": sha(data), "mtime_ns": mtime_ns(target), "size_bytes": len(data)}
    assert temporaries(inst.regions_dir) == []
    assert active_code(inst) == opened
    (req,) = fake.requests("distribution", clear=False)[-1:]
    assert req.path == FILES_PATH + code and req.header("X-API-Key") == KEY
    if not open77:
        assert f"distribution: открыта локальная БД {program_path(target)}" in inst.log()
    assert (inst.workdir / ".env").read_bytes() == dotenv  # the download never sets the active region


def test_switch_to_downloaded_file_serves_it(fake, make_vemora, region_cache, tmp_path):
    """With ACTIVE_REGION 77 and plain 77 open, the encrypted download of 77 is opened and used."""
    enc = region_bytes(region_cache, code="77", encrypted=True, seed=9)
    publish(fake, [fake.region_entry("77", encrypted=True, data=enc)], [("77", enc, {})])
    inst = start(make_vemora, tmp_path, regions=[region_cache()], active="77")
    r = download(inst, " 77 ")
    assert r.status == 200 and r.json()["local_active"] is True
    assert r.json()["region_code"] == "77"
    body = inst.api.get("/api/settings").json()
    assert body["database_ready"] is True and body["active_region_code"] == "77"
    listing = inst.api.get("/api/distribution/regions").json()
    assert listing[0]["local_active"] is True and listing[0]["local_downloaded"] is True
    assert "update_available" not in listing[0]


@pytest.mark.parametrize("encrypted", [True, False], ids=["encrypted", "plain"])
def test_replacing_the_open_file_serves_the_new_one(encrypted, fake, make_vemora, region_cache, tmp_path):
    """The download renames the new 77 onto the path of the open 77 (an encrypted copy has a
    salt of its own): every request after it reads the new file, none fails."""
    new = region_bytes(region_cache, code="77", encrypted=encrypted, seed=9)
    publish(fake, [fake.region_entry("77", encrypted=encrypted, data=new)], [("77", new, {})])
    inst = start(make_vemora, tmp_path, regions=[region_cache(encrypted=encrypted)], active="77")

    def exports(n):
        with ThreadPoolExecutor(n) as pool:
            return list(pool.map(lambda _: inst.api.get("/api/export_addr_csv"), range(n)))

    before = exports(4)  # leaves pooled connections to the old file
    assert [a.status for a in before] == [200] * 4
    r = download(inst, "77")
    assert r.status == 200 and r.json()["local_active"] is True, r.text
    after = exports(8)
    assert [a.status for a in after] == [200] * 8, after
    assert len({a.body for a in after}) == 1 and after[0].body != before[0].body


def test_without_x_sha256_the_catalogue_hash_decides(fake, make_vemora, tmp_path):
    """50 is published without a hash anywhere and stored as it came; 51 is checked against the
    catalogue's hash (upper case there). A wrong one fails: see the failure table."""
    data = {"50": b"nobody publishes a hash" * 100, "51": b"the catalogue's hash" * 100}
    publish(fake, [fake.region_entry("50", data=data["50"], sha256=""),
                   fake.region_entry("51", data=data["51"], sha256=sha(data["51"]).upper())],
            [(code, body, {"sha256": None}) for code, body in data.items()])
    inst = start(make_vemora, tmp_path)
    for code, body in data.items():
        r = download(inst, code)
        assert r.status == 200, r.text
        assert r.json()["sha256"] == sha(body)
        sidecar = json.loads((inst.regions_dir / f"gar_{code}.sqlite.sha256").read_text())
        assert sidecar["sha256"] == sha(body)


def test_upper_case_x_sha256_matches(fake, make_vemora, tmp_path):
    data = b"\x00\x01" * 5000
    publish(fake, [fake.region_entry("50", data=data)], [("50", data, {"sha256": " " + sha(data).upper()})])
    inst = start(make_vemora, tmp_path)
    assert download(inst, "50").status == 200


def test_segment_escaping_reaches_the_service(fake, make_vemora, tmp_path):
    """A code the catalogue lists but that is no file name never reaches the file request."""
    publish(fake, [fake.region_entry("7 7"), fake.region_entry(".."), fake.region_entry("77a")])
    inst = start(make_vemora, tmp_path)
    for code in ("7 7", "..", "77a"):
        r = download(inst, code)
        assert r.status == 400 and "decimal digits" in r.json()["error"], code
    assert not [q for q in fake.requests("distribution") if q.path.startswith(FILES_PATH)]
    assert snapshot(inst.regions_dir) == {}


# ---- failures: no temporary file, the older file and the open database untouched ----

def _drop_regions_dir(inst):
    os.rename(inst.regions_dir, str(inst.regions_dir) + ".away")
    inst.regions_dir.write_text("a file where the directory was")


def _tmp_is_a_directory(inst):
    (inst.regions_dir / "gar_77.sqlite.tmp").mkdir()


def _target_is_a_directory(inst):
    (inst.regions_dir / "gar_77.sqlite.enc" / "inside").mkdir(parents=True)


FAILURES = [
    # id, request body, fault rules, catalogue override (a code, a raw body, or members of the
    # entry of 77), file options (distribution_helpers.serve), setup, status, error
    ("not json", b"{oops", [], None, {}, None, 400, "invalid json"),
    ("code not a string", {"region_code": 77}, [], None, {}, None, 400, "invalid json"),
    ("array body", [], [], None, {}, None, 400, "invalid json"),
    ("empty object", {}, [], None, {}, None, 400, "region_code is required"),
    ("blank code", {"region_code": " \u00a0"}, [], None, {}, None, 400, "region_code is required"),
    ("catalogue status", {"region_code": "77"},
     [dict(path="/dist/api/distribution/regions", kind="status", status=500, body=" boom \n")], None, {}, None,
     502, "distribution regions http 500: boom"),
    ("catalogue not an array", {"region_code": "77"}, [], {"body_text": '{"region_code":"77"}'}, {}, None,
     502, "expected a JSON array"),
    ("not in catalogue", {"region_code": "50"}, [], None, {}, None, 404, "region not available for this key"),
    ("slash in code", {"region_code": "77/../77"}, [], "77/../77", {}, None, 404,
     "region not available for this key"),
    ("backslash in code", {"region_code": "77\\x"}, [], "77\\x", {}, None, 404,
     "region not available for this key"),
    # A dropped keep-alive connection is retried once by the client, so these drop every time.
    ("dropped before the answer", {"region_code": "77"}, [dict(path=FILES_PATH, kind="drop", times=None)], None, {}, None,
     502, FILES_PATH + "77"),
    ("reset before the answer", {"region_code": "77"}, [dict(path=FILES_PATH, kind="drop", rst=True, times=None)], None, {},
     None, 502, FILES_PATH + "77"),
    ("no answer within the time limit", {"region_code": "77"}, [dict(path=FILES_PATH, kind="delay", delay_s=30)],
     None, {}, None, 502, "timed out after"),
    ("service status", {"region_code": "77"},
     [dict(path=FILES_PATH, kind="status", status=503, body="\n busy \n")], None, {}, None,
     502, "distribution file http 503: busy"),
    ("no file for the code", {"region_code": "77"}, [], None, None, None, 502,
     "distribution file http 404: file not found"),
    ("cut off at the start", {"region_code": "77"}, [dict(path=FILES_PATH, kind="truncate", keep_bytes=0)], None,
     {}, None, 502, FILES_PATH + "77"),
    ("cut off mid-way", {"region_code": "77"}, [dict(path=FILES_PATH, kind="truncate")], None, {}, None,
     502, FILES_PATH + "77"),
    ("cut off one byte short", {"region_code": "77"}, [dict(path=FILES_PATH, kind="truncate", keep_bytes=10**9)],
     None, {}, None, 502, FILES_PATH + "77"),
    ("stalled past the time limit", {"region_code": "77"},
     [dict(path=FILES_PATH, kind="stall", keep_bytes=1000, stall_s=30)], None, {}, None, 502, "timed out after"),
    ("checksum mismatch", {"region_code": "77"}, [], None, {"sha256": "0" * 64}, None, 502,
     "download checksum mismatch"),
    ("no X-SHA256, the catalogue's hash differs", {"region_code": "77"}, [], {"sha256": "0" * 64},
     {"sha256": None}, None, 502, "download checksum mismatch"),
    # Nothing here names a hash, so only the size stops these. Chunked framing makes the HTTP
    # client read past Content-Length.
    ("endless body past the catalogue's size", {"region_code": "77"}, [], {"size_bytes": 278_528, "sha256": ""},
     {"sha256": None, "excess": "endless", "declared_length": 1 << 40}, None, 502,
     "Сервис распространения прислал больше 278528 байт, указанных в каталоге: регион не скачан"),
    ("body past Content-Length", {"region_code": "77"}, [], {"size_bytes": 0, "sha256": ""},
     {"sha256": None, "excess": 1000}, None, 502,
     "байт, объявленных в ответе (Content-Length): регион не скачан"),
    ("file bigger than the catalogue's size", {"region_code": "77"}, [], {"size_bytes": 4096, "sha256": ""},
     {"sha256": None}, None, 502, "прислал больше 4096 байт, указанных в каталоге"),
    ("announced size beyond the free space", {"region_code": "77"}, [], {"size_bytes": 0, "sha256": ""},
     {"declared_length": 1 << 60}, None, 507, "»: файлу региона нужно 1073741824.00 GB, свободно "),
    # The download goes to the directory the settings name or nowhere: never made anew, never
    # another directory in its place.
    ("regions directory replaced by a file", {"region_code": "77"}, [], None, {}, _drop_regions_dir, 409,
     "— это файл, а не каталог: регион не скачан. Укажите существующий каталог в «Параметрах»"),
    ("temporary file cannot be made", {"region_code": "77"}, [], None, {}, _tmp_is_a_directory, 500,
     "gar_77.sqlite.tmp"),
    ("rename refused", {"region_code": "77"}, [], None, {"encrypted": True}, _target_is_a_directory, 500,
     "rename"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_failure_leaves_no_temporary_and_the_older_file_unchanged(case, fake, make_vemora, region_cache, tmp_path):
    _, body, faults, catalogue, file_opts, setup, status, error = case
    newer = region_bytes(region_cache, code="77", seed=5)
    inst = start(make_vemora, tmp_path, regions=[region_cache()], active="77", timeout=2)
    if isinstance(catalogue, dict) and "body_text" in catalogue:
        fake.dist_catalogue(KEY, body_text=catalogue["body_text"])
    elif isinstance(catalogue, dict):
        fake.dist_catalogue(KEY, [fake.region_entry("77", data=newer, **catalogue)])
    else:
        fake.dist_catalogue(KEY, [fake.region_entry(catalogue or "77", data=newer)])
    if file_opts is not None:
        serve(fake, "77", newer, **file_opts)
    for rule in faults:
        fake.fault("distribution", **rule)
    if setup:
        setup(inst)
    old_dir = Path(str(inst.regions_dir) + ".away") if setup is _drop_regions_dir else inst.regions_dir
    before = snapshot(old_dir)
    assert before["gar_77.sqlite"] != newer

    r = inst.api.post("/api/distribution/download", body)
    fake.release_stalls()
    assert r.status == status, r.text
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert error in r.json()["error"]
    assert snapshot(old_dir) == before
    assert temporaries(old_dir) == []
    assert active_code(inst) == "77"
    assert "distribution:" not in inst.log()


def test_regions_directory_missing_at_start_up_fails_the_download_saying_why(fake, make_vemora, region_cache,
                                                                            tmp_path):
    # Start-up reads from the working directory meanwhile; the download does not go there.
    data = region_bytes(region_cache, code="50")
    publish(fake, [fake.region_entry("50", "Регион", data=data)], [("50", data, {})])
    missing = tmp_path / "unplugged"
    inst = make_vemora(dotenv=f"REGIONS_DIR={missing}\n", env={"DISTRIBUTION_API_KEY": KEY})
    r = download(inst, "50")
    assert r.status == 409, r.text
    assert r.json() == {"error": f"Каталог регионов «{missing}» не существует: регион не скачан. "
                                 "Укажите существующий каталог в «Параметрах»"}
    assert not missing.exists()
    assert [p.name for p in inst.workdir.rglob("gar_*")] == []


def test_empty_key_fails_before_any_request(fake, make_vemora, region_cache, tmp_path):
    inst = start(make_vemora, tmp_path, regions=[region_cache()], key="  ")
    before = snapshot(inst.regions_dir)
    for path, body in (("/api/distribution/download", {"region_code": "77"}), ("/api/distribution/regions", None)):
        r = inst.api.request("POST" if body else "GET", path, body=body)
        assert r.status == 502
        assert "DISTRIBUTION_API_KEY" in r.json()["error"]
    assert fake.requests("distribution") == []
    assert snapshot(inst.regions_dir) == before


# ---- concurrency ----

def _in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()), daemon=True)
    t.start()
    return t, out


def _wait_for_file_requests(fake, n, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = [q for q in fake.requests("distribution") if q.path.startswith(FILES_PATH)]
        if len(got) >= n:
            return got
        time.sleep(0.05)
    raise AssertionError(f"expected {n} file requests")


def test_downloads_of_one_region_take_turns(fake, make_vemora, tmp_path):
    data = os.urandom(300_000)
    publish(fake, [fake.region_entry("50", data=data)], [("50", data, {})])
    fake.fault("distribution", "stall", path=FILES_PATH, keep_bytes=100_000, stall_s=30, then="finish")
    inst = start(make_vemora, tmp_path)
    first, first_out = _in_thread(lambda: download(inst, "50"))
    _wait_for_file_requests(fake, 1)
    second, second_out = _in_thread(lambda: download(inst, "50"))
    time.sleep(0.7)
    assert len(_wait_for_file_requests(fake, 1)) == 1  # the second waits for the first
    assert second.is_alive()
    fake.release_stalls()
    first.join(20)
    second.join(20)
    assert first_out["r"].status == 200 and second_out["r"].status == 200
    assert len(_wait_for_file_requests(fake, 2)) == 2
    assert (inst.regions_dir / "gar_50.sqlite").read_bytes() == data
    assert temporaries(inst.regions_dir) == []


def test_downloads_of_different_regions_run_side_by_side(fake, make_vemora, tmp_path):
    a, b = os.urandom(200_000), os.urandom(100_000)
    publish(fake, [fake.region_entry("50", data=a), fake.region_entry("51", data=b)],
            [("50", a, {}), ("51", b, {})])
    fake.fault("distribution", "stall", path=FILES_PATH + "50", keep_bytes=50_000, stall_s=30, then="finish")
    inst = start(make_vemora, tmp_path)
    slow, slow_out = _in_thread(lambda: download(inst, "50"))
    _wait_for_file_requests(fake, 1)
    r = download(inst, "51")
    assert r.status == 200 and slow.is_alive()  # 51 finished while 50 is still arriving
    fake.release_stalls()
    slow.join(20)
    assert slow_out["r"].status == 200
    assert (inst.regions_dir / "gar_50.sqlite").read_bytes() == a
    assert (inst.regions_dir / "gar_51.sqlite").read_bytes() == b


def test_ctrl_c_during_a_download_stops_at_once_and_leaves_no_partial_file(fake, make_vemora, region_cache, tmp_path):
    old = region_cache(code="50")
    data = os.urandom(300_000)
    publish(fake, [fake.region_entry("50", data=data)], [("50", data, {})])
    fake.fault("distribution", "stall", path=FILES_PATH, keep_bytes=100_000, stall_s=30, then="finish")
    inst = start(make_vemora, tmp_path, regions=[old])
    _, out = _in_thread(lambda: download(inst, "50"))
    _wait_for_file_requests(fake, 1)
    time.sleep(0.5)  # part of the file has arrived
    inst.proc.send_signal(signal.SIGINT)  # Ctrl+C; under Wine the console's
    assert inst.wait_exit(timeout=10) == 0
    fake.release_stalls()
    assert temporaries(inst.regions_dir) == []
    assert (inst.regions_dir / "gar_50.sqlite").read_bytes() == old.read_bytes()
