"""GET and POST /api/settings: the answer, the merge rule, the restart a save requests, the
regions directory a save names, bodies and files that must change nothing; and the check of
the saved ERP."""

import json
import os
import socket
import time

import pytest

from conftest import REPLACE_DIRECTORY_ERROR, copy_of_program, free_port, program_path

from shell_helpers import (full_dotenv, kill_group, log_messages, port_open, read_dotenv, session_pids,  # noqa: F401
                           started_count, wait_for, wait_restarted)

JSON_KEYS = ["addr", "regions_dir", "active_region", "erp_url", "erp_key", "csv_version", "erp_timeout_sec",
             "max_page_size", "geocoder_provider", "geocoder_fallback_to_yandex", "yandex_geocoder_api_key",
             "osm_delay", "geocoder_accept_street_level"]
ENV_KEYS = [k.upper() for k in JSON_KEYS]
OK = b'{"restarting":true,"status":"ok"}\n'


@pytest.fixture
def configured(make_vemora, region_cache, kill_group):
    """An instance whose .env sets all thirteen keys; its restart is cleaned up."""
    def make(env=None, **overrides):
        inst = make_vemora(regions=[region_cache()], env=env, start=False)
        overrides.setdefault("ADDR", inst.env["ADDR"])  # the replacement must listen where we look
        (inst.workdir / ".env").write_text(full_dotenv(inst.regions_dir, **overrides))
        inst.start()
        kill_group(inst)
        return inst
    return make


def test_get_answers_the_record_in_its_declared_order(configured):
    inst = configured(ERP_TIMEOUT_SEC="soon", CSV_VERSION="3.18", ERP_URL="http://erp/?a=<1>&b=2")
    r = inst.api.get("/api/settings")
    assert b'"erp_url":"http://erp/?a=\\u003c1\\u003e\\u0026b=2"' in r.body
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.body.endswith(b"}\n")
    body = r.json()
    assert list(body["env"]) == JSON_KEYS
    env = body["env"]
    assert all(isinstance(v, str) for v in env.values())
    # Values as read from the file, not validated.
    assert (env["erp_timeout_sec"], env["csv_version"], env["erp_key"]) == ("soon", "3.18", "old-key")


KEEP = {}  # expected file values: the instance's .env unless a case says otherwise
CLEARED_FORM = {"ERP_URL": "", "ERP_KEY": "", "YANDEX_GEOCODER_API_KEY": "", "GEOCODER_PROVIDER": "yandex"}


@pytest.mark.parametrize("body, changes", [
    ({}, KEEP),
    (None, KEEP),  # the JSON value null counts as {}
    ({"default_startup_region": "auto"}, {"ACTIVE_REGION": ""}),
    ({"default_startup_region": " AUTO "}, {"ACTIVE_REGION": ""}),
    ({"default_startup_region": " 50 "}, {"ACTIVE_REGION": "50"}),
    ({"default_startup_region": None}, KEEP),
    ({"csv_version": "3.17"}, {**CLEARED_FORM, "CSV_VERSION": "3.17"}),
    ({"csv_version": "4.0"}, {**CLEARED_FORM, "CSV_VERSION": "3.17"}),
    ({"csv_version": "  "}, KEEP),
    ({"erp_url": "  ", "erp_key": "\u00a0"}, KEEP),  # blank top-level values are no input
    ({"env": {"erp_url": " "}}, CLEARED_FORM),  # white space is content: the form is not empty
    ({"env": {"geocoder_provider": "OpenStreetMap", "yandex_geocoder_api_key": "new-yk"}},
     {**CLEARED_FORM, "GEOCODER_PROVIDER": "osm", "YANDEX_GEOCODER_API_KEY": "old-yk"}),
    ({"env": {"regions_dir": "  ", "erp_url": " http://form/api ", "erp_key": "fk", "yandex_geocoder_api_key": "y"}},
     {**CLEARED_FORM, "ERP_URL": "http://form/api", "ERP_KEY": "fk", "YANDEX_GEOCODER_API_KEY": "y"}),
    ({"erp_url": " http://top/api ", "env": {"erp_url": "http://form/api", "erp_key": "fk"}},
     {**CLEARED_FORM, "ERP_URL": "http://top/api", "ERP_KEY": "fk"}),
    ({"erp_key": "top-key"}, {**CLEARED_FORM, "ERP_KEY": "top-key"}),
    ({"env": {"addr": ":1", "active_region": "99", "erp_timeout_sec": "1", "max_page_size": "2",
              "geocoder_fallback_to_yandex": "true", "osm_delay": "9", "csv_version": "3.17"}},
     {**CLEARED_FORM, "CSV_VERSION": "3.17"}),
    ({"env": {"erp_url": None, "erp_key": "k"}, "unknown": [1, 2]}, {**CLEARED_FORM, "ERP_KEY": "k"}),
    # The street-level flag: a boolean word of the form, trimmed; a form without one keeps the saved flag.
    ({"env": {"geocoder_accept_street_level": " ON "}}, {**CLEARED_FORM, "GEOCODER_ACCEPT_STREET_LEVEL": "ON"}),
    ({"env": {"geocoder_accept_street_level": "false"}}, {**CLEARED_FORM, "GEOCODER_ACCEPT_STREET_LEVEL": "false"}),
    ({"env": {"geocoder_accept_street_level": "maybe"}}, CLEARED_FORM),
])
def test_save_merges_writes_and_answers(configured, body, changes):
    inst = configured(ACTIVE_REGION="77")
    before = read_dotenv(inst.workdir / ".env")
    r = inst.api.post("/api/settings", json.dumps(body))
    assert r.status == 200, r
    assert r.body == OK
    assert r.header("Content-Type") == "application/json; charset=utf-8"

    text = (inst.workdir / ".env").read_text()
    lines = text.split("\n")
    assert lines[0].startswith("#") and lines[-1] == "" and len(lines) == 15, text
    assert [line.split("=", 1)[0] for line in lines[1:14]] == ENV_KEYS
    want = {**before, **changes}
    assert read_dotenv(inst.workdir / ".env") == want
    # The saved record is visible at once (from this process or its replacement).
    got = inst.api.get("/api/settings").json()["env"]
    assert got == {k: want[k.upper()] for k in JSON_KEYS}


def test_a_missing_regions_directory_stays_the_operators_choice(configured):
    # Start-up reads region files from the working directory meanwhile and logs it; the settings
    # keep naming the operator's directory, so a save writes that back, never the stand-in.
    inst = configured(REGIONS_DIR="/no/such/regions")
    assert inst.api.get("/api/settings").json()["env"]["regions_dir"] == "/no/such/regions"
    assert any(m.startswith("Каталог регионов недоступен") for m in log_messages(inst)), inst.log()
    # The page sends the field as shown: unchanged, it is kept without a question.
    r = inst.api.post("/api/settings", {"env": {"regions_dir": "/no/such/regions", "erp_url": "http://new/api"}})
    assert r.status == 200, r
    assert read_dotenv(inst.workdir / ".env")["REGIONS_DIR"] == "/no/such/regions"


def test_a_new_regions_directory_must_exist_or_be_created_on_request(configured, tmp_path):
    inst = configured()
    before = (inst.workdir / ".env").read_text()
    missing = tmp_path / "новый каталог" / "регионы"
    a_file = tmp_path / "файл"
    a_file.write_text("not a directory")
    asked = {"error": f"Каталог регионов «{missing}» не существует", "missing_regions_dir": str(missing)}
    refusals = [
        ({"env": {"regions_dir": f" {missing} "}}, 409, asked),
        ({"env": {"regions_dir": str(missing)}, "create_regions_dir": False}, 409, asked),
        ({"env": {"regions_dir": str(a_file)}, "create_regions_dir": True}, 400,
         {"error": f"Каталог регионов «{a_file}» — это файл, а не каталог"}),
        ({"env": {"regions_dir": str(a_file / "x")}, "create_regions_dir": True}, 400,
         f"Не удалось создать каталог регионов «{a_file / 'x'}»: "),
        ({"env": {"regions_dir": str(missing)}, "create_regions_dir": "yes"}, 400, {"error": "invalid json"}),
    ]
    for body, status, want in refusals:
        r = inst.api.post("/api/settings", body)
        assert r.status == status, (body, r)
        if isinstance(want, str):
            assert r.json()["error"].startswith(want), r.json()
        else:
            assert r.json() == want
    assert not missing.parent.exists()
    assert (inst.workdir / ".env").read_text() == before
    assert inst.proc.poll() is None and started_count(inst) == 1

    # The operator agreed: the directory is made, saved, and the restarted server uses it.
    r = inst.api.post("/api/settings", {"env": {"regions_dir": str(missing)}, "create_regions_dir": True})
    assert r.status == 200, r
    assert missing.is_dir()
    assert read_dotenv(inst.workdir / ".env")["REGIONS_DIR"] == str(missing)
    wait_restarted(inst)
    assert wait_for(lambda: started_count(inst) == 2), inst.log()
    assert inst.api.get("/api/settings").json()["env"]["regions_dir"] == str(missing)


CHECK_ERP = "/api/settings/check_erp"


def test_erp_check_reads_one_province_and_says_whether_the_key_was_taken(make_vemora, region_cache, fake):
    inst = make_vemora(regions=[region_cache()], env=fake.userside_env("erp-check-key"))
    cases = [
        ({"key": "erp-check-key"}, None, (True, True, "ERP отвечает, ключ принят")),
        ({"key": "another-key"}, None, (True, False, "ERP отклонил ключ API")),
        ({"key": None}, {"kind": "not_json", "body": "<html>вход</html>"},
         (False, False, "ERP недоступен: ответ не в формате JSON")),
        ({"key": None}, {"kind": "status", "status": 502, "body": "bad gateway"},
         (False, False, "ERP недоступен: ответ HTTP 502")),
    ]
    for settings, fault, (answered, accepted, message) in cases:
        fake.reset()
        fake.userside_configure(**settings)
        if fault:
            fake.userside_fault("get_province", **fault)
        r = inst.api.post(CHECK_ERP)
        assert r.status == 200, r
        assert r.json() == {"answered": answered, "key_accepted": accepted, "message": message}, settings
        [call] = fake.userside_calls()
        assert (call.param("cat"), call.param("action"), call.param("limit"), call.param("key")) == \
            ("address", "get_province", "1", "erp-check-key")
    # It calls out on the operator's key: another page may not make it.
    fake.reset()
    r = inst.api.post(CHECK_ERP, headers={"Origin": "http://evil.example"})
    assert (r.status, r.json()) == (403, {"error": "origin not allowed"})
    assert fake.userside_calls() == []


@pytest.mark.parametrize("erp, message", [
    ("closed port", "ERP недоступен: "),
    ("no address", "ERP не проверен: не задан адрес API ERP"),
])
def test_erp_check_of_an_erp_that_cannot_answer(make_vemora, region_cache, fake, erp, message):
    env = {"ERP_URL": f"http://127.0.0.1:{free_port()}/api.php", "ERP_KEY": "k"} if erp == "closed port" else {}
    inst = make_vemora(regions=[region_cache()], env=env)
    body = inst.api.post(CHECK_ERP).json()
    assert (body["answered"], body["key_accepted"]) == (False, False)
    assert body["message"].startswith(message), body
    assert fake.userside_calls() == []


def command_line(pid):
    """The program and arguments of process `pid`, the program named as the program under test
    names it (Wine shows a program started from this machine by its own path)."""
    program, *args = open(f"/proc/{pid}/cmdline", "rb").read().decode().split("\0")[:-1]
    return [program if program.startswith("Z:") else program_path(program), *args]


def test_save_restarts_in_the_same_working_directory(make_vemora, region_cache, kill_group, tmp_path):
    # The .env names only the regions directory: the address comes from the environment
    # into the record, is saved with it, and so the replacement listens where we look. The
    # replacement gets the same arguments, however they are spelt (arguments vemora does not
    # know are ignored), and the page's connection to the old process is still open while the
    # replacement takes the port.
    inst = make_vemora(regions=[region_cache()], workdir=tmp_path / "Рабочая папка vemora", args=["--из-ярлыка", "два слова", ""])
    kill_group(inst)
    assert inst.api.get("/api/settings").json()["env"]["addr"] == inst.env["ADDR"]
    before = command_line(inst.proc.pid)
    page = socket.create_connection(("127.0.0.1", inst.port))
    page.sendall(b"GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert page.recv(4096).startswith(b"HTTP/1.1 200")
    t0 = time.monotonic()
    assert inst.api.post("/api/settings", {"env": {"erp_url": "http://new/api"}}).status == 200
    time.sleep(0.15)
    assert inst.proc.poll() is None and port_open(inst.port), "the old server went down before 400 ms"
    status, pid = wait_restarted(inst)
    page.close()
    assert status == 0
    assert time.monotonic() - t0 >= 0.4
    assert os.readlink(f"/proc/{pid}/cwd") == str(inst.workdir)
    assert command_line(pid) == before
    # The replacement writes into the same log files and reads the saved settings.
    assert wait_for(lambda: started_count(inst) == 2), inst.log()
    assert inst.api.get("/api/settings").json()["env"]["erp_url"] == "http://new/api"


def test_replacement_inherits_the_saved_values_as_environment(configured):
    """After a save the environment carries the saved values, so the replacement's runtime
    values agree with the file even where the environment wins over it."""
    # The environment's value would win over the file without the save's update.
    inst = configured(env={"GEOCODER_PROVIDER": "yandex"})
    assert inst.api.post("/api/settings", {"env": {"geocoder_provider": "nominatim"}}).status == 200
    wait_restarted(inst)
    assert wait_for(lambda: started_count(inst) == 2)
    geocoder_lines = [m for m in log_messages(inst) if m.startswith("geocoder:")]
    assert geocoder_lines[-1].startswith("geocoder: provider=osm "), geocoder_lines


def test_two_saves_within_400_ms_give_one_restart(configured):
    inst = configured()
    assert inst.api.post("/api/settings", {"env": {"erp_key": "first"}}).status == 200
    assert inst.api.post("/api/settings", {"env": {"erp_key": "second"}}).status == 200
    status, _ = wait_restarted(inst)
    assert status == 0
    time.sleep(1.5)  # long enough for a second restart to show
    assert started_count(inst) == 2, inst.log()
    assert len(session_pids(inst)) == 1
    assert read_dotenv(inst.workdir / ".env")["ERP_KEY"] == "second"


@pytest.mark.parametrize("body", [
    "",
    "not json",
    "[]",
    '"text"',
    "{} {}",
    '{"env": {"max_page_size": 500}}',
    '{"env": {"erp_url": true}}',
    '{"env": []}',
    '{"env": "x"}',
    '{"erp_url": 5}',
    '{"csv_version": {}}',
    '{"default_startup_region": 77}',
])
def test_invalid_body_changes_nothing(configured, body):
    inst = configured()
    before = (inst.workdir / ".env").read_text()
    r = inst.api.post("/api/settings", body)
    assert (r.status, r.body) == (400, b'{"error":"invalid json"}\n')
    time.sleep(0.7)
    assert inst.proc.poll() is None and started_count(inst) == 1
    assert (inst.workdir / ".env").read_text() == before


@pytest.mark.parametrize("body, error", [
    ({"env": {"erp_key": "k\nACTIVE_REGION=99"}}, "erp_key: line breaks are not allowed"),
    ({"env": {"regions_dir": "/data\r/x"}}, "regions_dir: line breaks are not allowed"),
    ({"env": {"yandex_geocoder_api_key": "a\r\nb"}}, "yandex_geocoder_api_key: line breaks are not allowed"),
    ({"erp_url": "http://x\n/api"}, "erp_url: line breaks are not allowed"),
    ({"default_startup_region": "5\n0"}, "default_startup_region: line breaks are not allowed"),
    ({"env": {"erp_key": "k\u2028ACTIVE_REGION=99"}}, "erp_key: line breaks are not allowed"),
    ({"env": {"regions_dir": "/data\u0085x"}}, "regions_dir: line breaks are not allowed"),
    ({"env": {"regions_dir": "\u0000"}}, "regions_dir: control characters are not allowed"),
    ({"erp_key": "key\u0000"}, "erp_key: control characters are not allowed"),
    ({"default_startup_region": "77.sqlite\u0000"}, "default_startup_region: control characters are not allowed"),
    ({"env": {"erp_url": "http://x/\u001b[2J"}}, "erp_url: control characters are not allowed"),
    ({"env": {"erp_key": "k" * 200000}}, "erp_key: values longer than 8192 bytes are not allowed"),
    ({"erp_key": "k" * 8193}, "erp_key: values longer than 8192 bytes are not allowed"),
])
def test_value_that_cannot_be_one_line_of_the_file_is_refused(configured, body, error):
    inst = configured()
    before = (inst.workdir / ".env").read_text()
    r = inst.api.post("/api/settings", body)
    assert r.status == 400
    assert r.json() == {"error": error}
    time.sleep(0.7)
    assert inst.proc.poll() is None and started_count(inst) == 1
    assert (inst.workdir / ".env").read_text() == before
    assert inst.api.get("/api/settings").json()["env"]["erp_key"] == "old-key"


def test_unwritable_settings_file_answers_500_and_keeps_everything(configured):
    inst = configured()
    settings_before = inst.api.get("/api/settings").json()
    dotenv = inst.workdir / ".env"
    dotenv.unlink()
    dotenv.mkdir()  # as root, permission bits would not stop the write; a directory does
    entries = sorted(os.listdir(inst.workdir))
    r = inst.api.post("/api/settings", {"env": {"erp_url": "http://new/api"}})
    assert r.status == 500
    assert REPLACE_DIRECTORY_ERROR in r.json()["error"]
    time.sleep(0.7)
    assert inst.proc.poll() is None and started_count(inst) == 1
    assert inst.api.get("/api/settings").json() == settings_before
    assert sorted(os.listdir(inst.workdir)) == entries, "a temporary file was left behind"


def test_save_whose_restart_cannot_happen_answers_500_and_writes_nothing(make_vemora, region_cache):
    # An upgrade removed the program while it runs: a restart would leave nothing listening.
    inst = make_vemora(regions=[region_cache()], start=False)
    program = copy_of_program(inst.workdir / "vemora-copy")
    inst.start(program=program)
    program.unlink()
    before = (inst.workdir / ".env").read_text()
    settings_before = inst.api.get("/api/settings").json()

    r = inst.api.post("/api/settings", {"env": {"erp_url": "http://new/api"}})

    assert r.status == 500
    assert r.json()["error"] == f"restart not possible: program not found or not runnable: {program_path(program)}"
    time.sleep(0.7)
    assert inst.proc.poll() is None
    assert (inst.workdir / ".env").read_text() == before
    assert inst.api.get("/api/settings").json() == settings_before
