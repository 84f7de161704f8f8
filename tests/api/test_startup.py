"""Start-up without and with a region file: the database state, the exact log lines, and
the layering of environment and settings-file values."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import REPO, TEST_REGION_KEY, UNDER_WINE, WINE_PREFIX, free_port, program_path
from shell_helpers import STARTED, log_messages, make_socket_file, port_open, wait_for

NO_FILES = "В каталоге регионов нет файлов."
DEFAULT_GEOCODER = "geocoder: provider=yandex osm_delay=1 fallback_yandex=true accept_street_level=false"
INDEX_READY = re.compile(r"индекс региона 77: \d+ домов, \d+ МБ, \d+\.\d с")


def settings(inst):
    r = inst.api.get("/api/settings")
    assert r.status == 200, r
    return r.json()


def test_settings_answer_with_plain_region(vemora):
    r = vemora.api.get("/api/settings")
    assert r.status == 200
    body = r.json()
    assert body["database_ready"] is True
    assert body["active_region_code"] == "77"
    assert list(body) == ["active_region_code", "database_ready", "env"]


def test_start_without_region_logs_the_exact_lines(make_vemora):
    inst = make_vemora(dotenv="")
    body = settings(inst)
    assert body["database_ready"] is False
    assert body["active_region_code"] == ""
    # No REGIONS_DIR and no /storage: the working directory serves as regions directory.
    assert body["env"]["regions_dir"] == program_path(inst.workdir)
    # The tests ask for no window (VEMORA_BROWSER=none): no line says that none was found.
    assert log_messages(inst) == [DEFAULT_GEOCODER, NO_FILES, f"{STARTED}127.0.0.1:{inst.port}"]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_start_with_a_region(make_vemora, region_cache, encrypted):
    region = region_cache(encrypted=encrypted)
    inst = make_vemora(regions=[region])
    body = settings(inst)
    assert body["database_ready"] is True
    assert body["active_region_code"] == "77"
    # The region's index is built in the background: its line comes when it is ready.
    assert wait_for(lambda: any(INDEX_READY.fullmatch(m) for m in log_messages(inst))), inst.log()
    rest = [m for m in log_messages(inst) if not INDEX_READY.fullmatch(m)]
    assert rest == [DEFAULT_GEOCODER, f"{STARTED}127.0.0.1:{inst.port}"]
    assert TEST_REGION_KEY not in inst.log() + inst.requests_log() + inst.api.get("/api/settings").text


@pytest.mark.parametrize("content", ["wrong key", "not a database"])
def test_start_opens_what_it_cannot_read_yet(make_vemora, region_cache, tmp_path, content):
    """Opening reads nothing: a wrong key or a file that is not a database shows only in
    the first query, so start-up reports an open database and no error line."""
    if content == "wrong key":
        region = region_cache(encrypted=True, key="another-key")
    else:
        region = tmp_path / "gar_77.sqlite.enc"
        region.write_bytes(b"this is not a database\n" * 100)
    inst = make_vemora(regions=[region])
    body = settings(inst)
    assert body["database_ready"] is True
    assert body["active_region_code"] == "77"
    assert not [m for m in log_messages(inst) if m.startswith("SQLite:")]


@pytest.mark.skipif(UNDER_WINE, reason="a Unix socket, the file here that exists but cannot be opened, "
                                       "is no file at all to a Windows program under Wine")
def test_failed_open_leaves_no_database_but_keeps_the_code(make_vemora, tmp_path):
    """A region file that cannot be opened at all (a socket here): the server runs without
    a database and still names the start-up file's region."""
    rdir = tmp_path / "regions"
    rdir.mkdir()
    sock = make_socket_file(rdir / "gar_77.sqlite")
    try:
        inst = make_vemora(regions_dir=rdir)
        body = settings(inst)
        assert body["database_ready"] is False
        assert body["active_region_code"] == "77"
        lines = log_messages(inst)
        assert lines[1] == ("SQLite: unable to open database file — сервер запущен без локальной БД. Укажите "
                            "каталог регионов в «Параметрах», скачайте регион или активируйте существующий файл.")
        assert NO_FILES not in lines

        # Activating that same region does not switch: the system stays without a database.
        r = inst.api.post("/api/database/activate", {"region_code": "77"})
        assert r.status == 200, r
        assert r.json()["switched"] is False
        assert settings(inst)["database_ready"] is False
    finally:
        sock.close()


def test_configured_region_without_file_opens_nothing(make_vemora, region_cache):
    inst = make_vemora(regions=[region_cache()], dotenv=None, env={"ACTIVE_REGION": "50"})
    # The fixture's .env has no ACTIVE_REGION line, so the environment's 50 applies.
    body = settings(inst)
    assert body["database_ready"] is False
    assert body["active_region_code"] == ""
    assert NO_FILES in log_messages(inst)


@pytest.mark.parametrize("env_region, file_region, opened", [
    ("77", None, "77"),   # environment supplies the default of the settings file
    ("77", "50", "50"),   # the settings file wins over the environment
    (None, None, "50"),   # the smallest code present
])
def test_settings_file_wins_for_the_start_up_region(make_vemora, region_cache, env_region, file_region, opened):
    regions = [region_cache(code="50"), region_cache(code="77")]
    dotenv_lines = ["REGIONS_DIR={rdir}"]
    if file_region:
        dotenv_lines.append(f"ACTIVE_REGION={file_region}")
    inst = make_vemora(regions=regions, start=False, env={"ACTIVE_REGION": env_region} if env_region else {})
    (inst.workdir / ".env").write_text("\n".join(dotenv_lines).format(rdir=inst.regions_dir) + "\n")
    inst.start()
    assert settings(inst)["active_region_code"] == opened


def test_environment_address_wins_over_the_settings_file(make_vemora):
    file_port = free_port()
    inst = make_vemora(dotenv=f"ADDR=127.0.0.1:{file_port}\n")
    assert f"{STARTED}127.0.0.1:{inst.port}" in log_messages(inst)
    assert not port_open(file_port)
    # The settings record still shows the file's value: the page edits the file.
    assert settings(inst)["env"]["addr"] == f"127.0.0.1:{file_port}"


def test_blank_address_in_both_places_is_the_loopback_default(make_vemora):
    """The start line is written before the listener binds, so this holds even when
    another program uses port 8080."""
    inst = make_vemora(dotenv="ADDR=\n", start=False)
    inst.env["ADDR"] = " "
    inst.start(wait=False)
    try:
        line = f"{STARTED}127.0.0.1:8080"
        assert wait_for(lambda: any(m == line for m in log_messages(inst))), inst.log()
    finally:
        inst.stop()


@pytest.mark.parametrize("env, dotenv, line", [
    ({}, "", DEFAULT_GEOCODER),
    ({"GEOCODER_PROVIDER": " OpenStreetMap "}, "GEOCODER_PROVIDER=yandex\n",
     "geocoder: provider=osm osm_delay=1 fallback_yandex=true accept_street_level=false"),
    ({}, "GEOCODER_PROVIDER=Nominatim\nOSM_DELAY='0.5'\nGEOCODER_FALLBACK_TO_YANDEX=off\n",
     "geocoder: provider=osm osm_delay=0.5 fallback_yandex=false accept_street_level=false"),
    # An environment value that does not parse gives the default, not the file's value.
    ({"OSM_DELAY": "soon", "GEOCODER_FALLBACK_TO_YANDEX": "maybe"}, "OSM_DELAY=2.5\nGEOCODER_FALLBACK_TO_YANDEX=no\n",
     "geocoder: provider=yandex osm_delay=1 fallback_yandex=true accept_street_level=false"),
    ({"OSM_DELAY": "1e-1", "GEOCODER_FALLBACK_TO_YANDEX": "NO"}, "OSM_DELAY=2.5\n",
     "geocoder: provider=yandex osm_delay=0.1 fallback_yandex=false accept_street_level=false"),
    ({}, "GEOCODER_PROVIDER=Google\n",
     "geocoder: provider=google osm_delay=1 fallback_yandex=true accept_street_level=false"),
    # The street-level switch layers like every setting: the file over the environment.
    ({"GEOCODER_ACCEPT_STREET_LEVEL": "true"}, "",
     "geocoder: provider=yandex osm_delay=1 fallback_yandex=true accept_street_level=true"),
    ({"GEOCODER_ACCEPT_STREET_LEVEL": "true"}, "GEOCODER_ACCEPT_STREET_LEVEL=no\n", DEFAULT_GEOCODER),
    ({}, "GEOCODER_ACCEPT_STREET_LEVEL=maybe\n", DEFAULT_GEOCODER),
])
def test_geocoder_values_layer_environment_over_file(make_vemora, env, dotenv, line):
    inst = make_vemora(env=env, dotenv=dotenv)
    assert log_messages(inst)[0] == line


@pytest.mark.parametrize("addr, error", [
    ("nonsense", "missing port in address"),
    ("127.0.0.1:{taken}", "bind: address already in use"),
])
def test_listen_failure_logs_and_exits_1(make_vemora, addr, error):
    inst = make_vemora(start=False)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        inst.env["ADDR"] = addr.format(taken=taken.getsockname()[1])
        inst.start(wait=False)
        assert inst.wait_exit(timeout=15) == 1
    last = log_messages(inst)[-1]
    assert last.startswith(f"http: listen tcp {inst.env['ADDR']}") and last.endswith(error), last


def test_start_removes_what_interrupted_writes_left(make_vemora, region_cache):
    # A cut-off settings save leaves a copy of the settings, keys included; a cut-off download
    # leaves part of a region. A download runs at most ERP_TIMEOUT_SEC, so a file written
    # within that time may still be growing and stays.
    inst = make_vemora(regions=[region_cache()], env={"ERP_TIMEOUT_SEC": "60"}, start=False)
    wd, rd = inst.workdir, inst.regions_dir
    removed = [wd / ".env.tmp-483920117", wd / ".env.tmp-7", rd / "gar_50.sqlite.tmp", rd / "gar_51.sqlite.enc.tmp"]
    kept = [rd / "gar_52.sqlite.tmp", wd / ".env.tmp-x", rd / "notes.tmp", rd / "gar_5x.sqlite.tmp"]
    two_minutes_ago = time.time() - 120
    for path in removed + kept:
        path.write_text("ERP_KEY=secret\n")
        if path.name not in ("gar_52.sqlite.tmp", ".env.tmp-7"):
            os.utime(path, (two_minutes_ago, two_minutes_ago))

    inst.start()

    assert [p.name for p in removed if p.exists()] == []
    assert [p.name for p in kept if not p.exists()] == []
    lines = [m for m in log_messages(inst) if m.startswith("Удалён временный файл прерванной записи: ")]
    assert sorted(lines) == sorted(f"Удалён временный файл прерванной записи: {program_path(p)}" for p in removed)


def end_windows_session(inst):
    """Log-off as Windows does it: every top-level window is told the session ends."""
    subprocess.run([str(REPO / "scripts" / "wine"), str(REPO / "build-windows" / "end_session.exe")],
                   env={**os.environ, "WINEPREFIX": str(WINE_PREFIX)}, check=True, timeout=60,
                   stdout=subprocess.DEVNULL)


LINUX_ONLY = pytest.mark.skipif(UNDER_WINE, reason="Windows has no such request; Wine ends the program")
WINDOWS_SESSION = pytest.mark.skipif(not UNDER_WINE or not os.environ.get("DISPLAY"),
                                     reason="the end of a Windows session; Wine makes no windows without a display")


@pytest.mark.parametrize("stop", [
    # Under Wine, SIGINT reaches the Windows program as the console's Ctrl+C.
    pytest.param(lambda inst: inst.proc.send_signal(signal.SIGINT), id="Ctrl+C"),
    pytest.param(lambda inst: inst.proc.send_signal(signal.SIGTERM), id="terminate", marks=LINUX_ONLY),
    pytest.param(lambda inst: inst.proc.send_signal(signal.SIGHUP), id="terminal closed", marks=LINUX_ONLY),
    pytest.param(end_windows_session, id="log-off", marks=WINDOWS_SESSION),
])
def test_a_stop_request_ends_vemora_as_a_closed_window_does(make_vemora, region_cache, stop):
    inst = make_vemora(regions=[region_cache()])
    assert settings(inst)["database_ready"] is True
    stop(inst)
    assert inst.wait_exit(timeout=15) == 0
    assert log_messages(inst)[-1] == "Получен запрос на остановку, останавливаем сервер..."


def test_no_other_program_can_listen_on_the_port_of_vemora(vemora):
    # Even a socket that asks to share its address and port is refused it.
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        with pytest.raises(OSError):
            other.bind(("127.0.0.1", vemora.port))
    assert vemora.api.get("/api/settings").status == 200


def test_the_regions_directory_may_be_named_as_the_system_names_it(make_vemora, region_cache, tmp_path):
    # On Windows: a drive letter and backslashes.
    rdir = tmp_path / "Регионы и файлы"
    inst = make_vemora(regions=[region_cache()], regions_dir=rdir, dotenv=f"REGIONS_DIR={program_path(rdir)}\n")
    assert settings(inst)["database_ready"] is True
    assert settings(inst)["env"]["regions_dir"] == program_path(rdir)
