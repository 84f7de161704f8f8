"""The one-shot encryption mode "--encrypt-db SRC KEY"."""

import shutil
from pathlib import Path
import subprocess

import pytest

from conftest import BINARY, REPO, UNDER_WINE, program_path
from shell_helpers import LOG_PREFIX, sqlcipher4_decrypt, table_contents


def run(args, cwd):
    return subprocess.run([str(BINARY), *args], cwd=cwd, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def source(region_cache, tmp_path):
    def make(dirname="plain"):
        d = tmp_path / dirname
        d.mkdir()
        return Path(shutil.copy(region_cache(houses=300), d / "gar_77.sqlite"))
    return make


@pytest.mark.parametrize("dirname, key, args", [
    ("plain", "test-region-key", ["--encrypt-db", "{src}", "{key}"]),
    ("o'brien dir", "it's a key", ["--encrypt-db", "{src}", "{key}"]),
    ("quotes", "'';--\"x\"", ["--encrypt-db", "{src}", "{key}"]),
    ("extra", "k", ["--encrypt-db", "{src}", "{key}", "--encrypt-db", "other", "k2", "more"]),
    ("later", "k", ["unrelated", "--encrypt-db", "{src}", "{key}"]),
    # As the system names it: under Wine a drive letter and backslashes.
    ("Регионы на диске", "ключ региона", ["--encrypt-db", "{system_src}", "{key}"]),
])
def test_converts_to_an_encrypted_copy_that_reads_like_its_source(source, tmp_path, dirname, key, args):
    src = source(dirname)
    original = src.read_bytes()
    done = run([a.format(src=src, system_src=program_path(src), key=key) for a in args], cwd=tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    assert (done.stdout, done.stderr) == (b"", b"")
    assert src.read_bytes() == original
    out = src.with_name(src.name + ".enc")
    assert sorted(p.name for p in src.parent.iterdir()) == ["gar_77.sqlite", "gar_77.sqlite.enc"]
    assert not out.read_bytes().startswith(b"SQLite format 3")
    # Read back with the SQLCipher 4 defaults and exactly the key given (quotes undoubled).
    sqlcipher4_decrypt(out, key, tmp_path / "decrypted.sqlite")
    assert table_contents(tmp_path / "decrypted.sqlite") == table_contents(src)


def test_missing_source_is_an_open_error_and_creates_nothing(tmp_path):
    done = run(["--encrypt-db", "gar_missing.sqlite", "k"], cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and LOG_PREFIX.match(lines[0]), lines
    assert LOG_PREFIX.sub("", lines[0]).startswith("open err: ")
    assert done.stdout == b""
    assert list(tmp_path.iterdir()) == []


def test_source_that_is_not_a_database_fails_with_status_1(tmp_path):
    src = tmp_path / "gar_77.sqlite"
    src.write_bytes(b"not a database\n" * 1000)
    done = run(["--encrypt-db", str(src), "k"], cwd=tmp_path)
    assert done.returncode == 1
    lines = [LOG_PREFIX.sub("", line) for line in done.stderr.decode().splitlines()]
    assert len(lines) == 1 and lines[0].split(" err: ")[0] in ("attach", "export"), lines


@pytest.mark.parametrize("args", [
    ["--encrypt-db", "{src}"],
    ["--encrypt-db"],
    ["--encrypt-db", "", "key"],
    ["{src}", "key", "--encrypt-db"],
])
def test_incomplete_encrypt_option_starts_the_normal_mode(make_vemora, source, args):
    src = source()
    inst = make_vemora(args=[a.format(src=src) for a in args])
    r = inst.api.get("/api/settings")
    assert r.status == 200
    assert not src.with_name(src.name + ".enc").exists()


@pytest.mark.skipif(not UNDER_WINE, reason="the Linux program and vemora.exe under Wine")
def test_a_file_the_linux_program_encrypted_opens_in_vemora_exe(source, make_vemora):
    src = source()
    subprocess.run([str(REPO / "build" / "vemora"), "--encrypt-db", str(src), "ключ"], check=True, timeout=60)
    inst = make_vemora(regions=[src.with_name(src.name + ".enc")], env={"REGION_DB_KEY": "ключ"})
    assert inst.api.get("/api/settings").json()["database_ready"] is True
    regions = inst.api.get("/api/get_region")
    assert regions.status == 200 and "77" in [x["regioncode"] for x in regions.json()]
