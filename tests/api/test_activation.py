"""POST /api/database/activate: switching the open region without a restart and recording
it as ACTIVE_REGION."""

import json
import shutil
import time

import pytest

from conftest import REPLACE_DIRECTORY_ERROR, UNDER_WINE, program_path
from shell_helpers import full_dotenv, log_messages, make_socket_file, read_dotenv, started_count


@pytest.fixture
def two_regions(make_vemora, region_cache):
    """Regions 77 (open, by ACTIVE_REGION) and 50 in the regions directory; `place` puts
    more files before the start."""
    def make(place=None):
        inst = make_vemora(regions=[region_cache(), region_cache(code="50")], start=False)
        (inst.workdir / ".env").write_text(full_dotenv(inst.regions_dir, ADDR=inst.env["ADDR"], ACTIVE_REGION="77"))
        if place:
            place(inst, region_cache)
        inst.start()
        return inst
    return make


def state(inst):
    body = inst.api.get("/api/settings").json()
    return body["active_region_code"], body["database_ready"], body["env"]["active_region"]


def assert_no_restart(inst):
    time.sleep(0.7)
    assert inst.proc.poll() is None and started_count(inst) == 1


def test_activating_another_region_switches_and_records_it(two_regions):
    inst = two_regions()
    before = read_dotenv(inst.workdir / ".env")
    r = inst.api.post("/api/database/activate", {"region_code": " 50 "})
    assert r.status == 200, r
    path = inst.regions_dir / "gar_50.sqlite"
    assert r.body == (b'{"path":' + json.dumps(program_path(path)).encode()
                      + b',"region_code":"50","status":"ok","switched":true}\n')
    assert state(inst) == ("50", True, "50")
    lines = (inst.workdir / ".env").read_text().split("\n")
    assert len(lines) == 15 and lines[0].startswith("#")
    assert read_dotenv(inst.workdir / ".env") == {**before, "ACTIVE_REGION": "50"}
    assert_no_restart(inst)


def test_activating_the_open_region_does_not_switch_but_records_it(make_vemora, region_cache):
    inst = make_vemora(regions=[region_cache()], start=False)
    (inst.workdir / ".env").write_text(f"# mine\nREGIONS_DIR={inst.regions_dir}\nUNKNOWN=1\n")
    inst.start()
    r = inst.api.post("/api/database/activate", {"region_code": "77"})
    assert r.status == 200, r
    assert r.json()["switched"] is False
    assert r.json()["path"] == program_path(inst.regions_dir / "gar_77.sqlite")
    assert state(inst) == ("77", True, "77")
    saved = read_dotenv(inst.workdir / ".env")
    assert len(saved) == 13 and saved["ACTIVE_REGION"] == "77" and "UNKNOWN" not in saved


def encrypted_beside_plain(inst, region_cache):
    shutil.copy(region_cache(code="50", encrypted=True), inst.regions_dir)


def encrypted_in_working_dir(inst, region_cache):
    shutil.copy(region_cache(code="50", encrypted=True), inst.workdir)


def only_in_working_dir(inst, region_cache):
    shutil.copy(region_cache(code="60", encrypted=True), inst.workdir)


@pytest.mark.parametrize("place, code, where", [
    (encrypted_beside_plain, "50", "regions/gar_50.sqlite.enc"),
    (encrypted_in_working_dir, "50", "regions/gar_50.sqlite"),  # the regions directory comes first
    (only_in_working_dir, "60", "gar_60.sqlite.enc"),
])
def test_lookup_order_of_the_file_to_activate(two_regions, place, code, where):
    inst = two_regions(place)
    r = inst.api.post("/api/database/activate", {"region_code": code})
    assert r.status == 200, r
    assert r.json()["path"] == program_path(inst.workdir / where)
    assert state(inst) == (code, True, code)


def unsafe_names(inst, region_cache):
    """Files that the unsafe codes below would name if they were joined to a directory."""
    plain = region_cache(code="50")
    (inst.regions_dir / "gar_x").mkdir()
    shutil.copy(plain, inst.regions_dir / "50.sqlite")
    shutil.copy(plain, inst.regions_dir / "gar_5\\0.sqlite")
    shutil.copy(plain, inst.regions_dir / "gar_5..0.sqlite")
    (inst.workdir / "gar_sub").mkdir()
    shutil.copy(plain, inst.workdir / "gar_sub" / "gar_50.sqlite")


@pytest.mark.parametrize("code", ["60", "x/../50", "5\\0", "5..0", "sub/gar_50", "/",
                                  "77.sqlite\u0000", "77\u0000", "7\u001f7", "77\u007f"])
def test_code_without_a_local_file_answers_404_and_changes_nothing(two_regions, code):
    inst = two_regions(unsafe_names)
    before = (inst.workdir / ".env").read_text()
    r = inst.api.post("/api/database/activate", {"region_code": code})
    assert r.status == 404
    assert r.body == b'{"error":"database file for this region was not found locally"}\n'
    assert state(inst) == ("77", True, "77")
    assert (inst.workdir / ".env").read_text() == before


@pytest.mark.parametrize("body, error", [
    ("", "invalid json"),
    ("[]", "invalid json"),
    ('"50"', "invalid json"),
    ('{"region_code": 50}', "invalid json"),
    ("{}", "region_code is required"),
    ("null", "region_code is required"),
    ('{"region_code": null}', "region_code is required"),
    ('{"region_code": " \\u00a0 "}', "region_code is required"),
])
def test_invalid_body_answers_400(two_regions, body, error):
    inst = two_regions()
    before = (inst.workdir / ".env").read_text()
    r = inst.api.post("/api/database/activate", body)
    assert r.status == 400
    assert r.json() == {"error": error}
    assert state(inst) == ("77", True, "77")
    assert (inst.workdir / ".env").read_text() == before


def test_file_made_with_another_key_is_switched_to(two_regions):
    def place(inst, region_cache):
        shutil.copy(region_cache(code="60", encrypted=True, key="another-key"), inst.regions_dir)
    inst = two_regions(place)
    r = inst.api.post("/api/database/activate", {"region_code": "60"})
    assert r.status == 200, r
    assert r.json()["switched"] is True
    assert state(inst) == ("60", True, "60")


@pytest.mark.skipif(UNDER_WINE, reason="the file that exists but cannot be opened is a Unix socket, "
                    "which Wine does not show to Windows programs; as root no other file refuses to open")
def test_failed_switch_answers_500_and_keeps_the_open_region(two_regions, tmp_path):
    sockets = []

    def place(inst, region_cache):
        sockets.append(make_socket_file(inst.regions_dir / "gar_60.sqlite"))
    inst = two_regions(place)
    try:
        before = (inst.workdir / ".env").read_text()
        r = inst.api.post("/api/database/activate", {"region_code": "60"})
        assert r.status == 500
        assert r.json() == {"error": "unable to open database file"}
        assert state(inst) == ("77", True, "77")
        assert (inst.workdir / ".env").read_text() == before
    finally:
        for s in sockets:
            s.close()


def test_unwritable_settings_file_still_activates_and_logs(two_regions):
    inst = two_regions()
    dotenv = inst.workdir / ".env"
    dotenv.unlink()
    dotenv.mkdir()
    r = inst.api.post("/api/database/activate", {"region_code": "50"})
    assert r.status == 200, r
    assert r.json()["switched"] is True
    assert state(inst) == ("50", True, "50")
    lines = [m for m in log_messages(inst) if m.startswith("activate: ")]
    assert len(lines) == 1 and lines[0].startswith("activate: сохранение ACTIVE_REGION в .env: "), lines
    assert REPLACE_DIRECTORY_ERROR in lines[0]
    assert_no_restart(inst)
