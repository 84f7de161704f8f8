"""Helpers of the application-shell API tests: log lines, the .env file, the restart
(which replaces the process the fixture started) and special files."""

import ctypes
import ctypes.util
import hashlib
import os
import re
import signal
import socket
import sqlite3
import time
from pathlib import Path

import pytest

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STARTED = "vemora address server started, listening on "


def wait_for(pred, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def log_messages(inst):
    """The instance's standard-error lines without their date and time."""
    out = []
    for line in inst.log().splitlines():
        assert LOG_PREFIX.match(line), f"log line without date and time: {line!r}"
        out.append(LOG_PREFIX.sub("", line, count=1))
    return out


def started_count(inst):
    return sum(1 for m in log_messages(inst) if m.startswith(STARTED))


def read_dotenv(path):
    """The KEY=value lines of a settings file as a dict (comments skipped)."""
    values = {}
    for line in Path(path).read_text(encoding="utf-8").split("\n"):
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            values[key] = value
    return values


def full_dotenv(regions_dir, **overrides):
    """A settings file with all thirteen keys set to recognisable values."""
    values = {
        "ADDR": "", "REGIONS_DIR": str(regions_dir), "ACTIVE_REGION": "", "ERP_URL": "http://erp.old/api",
        "ERP_KEY": "old-key", "CSV_VERSION": "3.19", "ERP_TIMEOUT_SEC": "60", "MAX_PAGE_SIZE": "500",
        "GEOCODER_PROVIDER": "yandex", "GEOCODER_FALLBACK_TO_YANDEX": "false",
        "YANDEX_GEOCODER_API_KEY": "old-yk", "OSM_DELAY": "2.5", "GEOCODER_ACCEPT_STREET_LEVEL": "yes",
    }
    values.update(overrides)
    return "".join(f"{k}={v}\n" for k, v in values.items())


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def session_pids(inst):
    """Processes of the instance's session other than the process the fixture started: the
    replacement after a restart (the fixture starts each instance in a session of its own)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == inst.proc.pid:
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        state, sid = fields[0], int(fields[3])
        if sid == inst.proc.pid and state != "Z" and not _wine_system_process(entry):
            pids.append(int(entry))
    return pids


def _wine_system_process(pid):
    """Wine starts programs of its own for a Windows program (the desktop for its first
    window, say); they run on after it and are none of the program's."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().lower().startswith(b"c:\\windows\\")
    except OSError:
        return False


def vemora_replacements(inst):
    """Replacement vemora processes (the same program) of the instance's session."""
    exe = os.path.realpath(f"/proc/{inst.proc.pid}/exe") if inst.proc.poll() is None else None
    found = []
    for pid in session_pids(inst):
        try:
            cmd = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:
            continue
        # Under Wine the program is Wine's loader and the first argument the Windows program.
        if (cmd and (exe is None or os.path.realpath(f"/proc/{pid}/exe") == exe)
                and cmd[0].endswith((b"vemora", b"vemora.exe"))):
            found.append(pid)
    return found


def wait_restarted(inst, timeout=15.0):
    """Waits until the original process has exited and a replacement listens on the port;
    returns (exit status of the original, pid of the replacement)."""
    status = inst.proc.wait(timeout=timeout)
    assert wait_for(lambda: port_open(inst.port), timeout), f"no replacement came up:\n{inst.log()}"
    # While the replacement starts a browser, its forked child briefly looks like a second one.
    pids = wait_for(lambda: (lambda found: found if len(found) == 1 else None)(vemora_replacements(inst)), 5)
    assert pids, f"replacements: {vemora_replacements(inst)}\n{inst.log()}"
    return status, pids[0]


@pytest.fixture
def kill_group(request):
    """Registers instances whose process group must be killed at the end, replacements
    included (the fixture's own stop only handles the process it started)."""
    instances = []
    yield instances.append
    for inst in instances:
        try:
            os.killpg(inst.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def make_socket_file(path):
    """A Unix socket at path: a file that exists but that no program can open."""
    path = Path(path)
    old = os.getcwd()
    os.chdir(path.parent)  # socket addresses are limited to about 100 bytes
    try:
        s = socket.socket(socket.AF_UNIX)
        s.bind(path.name)
    finally:
        os.chdir(old)
    return s


def _libcrypto():
    lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
    lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
    lib.EVP_aes_256_cbc.restype = ctypes.c_void_p
    return lib


def _aes256_cbc_decrypt(lib, key, iv, data):
    ctx = ctypes.c_void_p(lib.EVP_CIPHER_CTX_new())
    try:
        assert lib.EVP_DecryptInit_ex(ctx, ctypes.c_void_p(lib.EVP_aes_256_cbc()), None, key, iv) == 1
        lib.EVP_CIPHER_CTX_set_padding(ctx, 0)
        out = ctypes.create_string_buffer(len(data) + 32)
        n = ctypes.c_int(0)
        assert lib.EVP_DecryptUpdate(ctx, out, ctypes.byref(n), data, len(data)) == 1
        return out.raw[:n.value]
    finally:
        lib.EVP_CIPHER_CTX_free(ctx)


def sqlcipher4_decrypt(src, passphrase, dst, page_size=4096, reserve=80):
    """Writes a plain SQLite copy of a file encrypted with the SQLCipher 4 defaults (PBKDF2-
    HMAC-SHA512 with 256000 iterations, AES-256-CBC, 4096-byte pages ending in a 16-byte IV
    and a 64-byte HMAC). An independent reader: it does not use the program under test."""
    raw = Path(src).read_bytes()
    salt = raw[:16]
    key = hashlib.pbkdf2_hmac("sha512", passphrase.encode(), salt, 256000, 32)
    lib = _libcrypto()
    out = bytearray()
    for start in range(0, len(raw), page_size):
        page = raw[start:start + page_size]
        skip = 16 if start == 0 else 0  # the salt takes the place of the header's magic
        iv = page[page_size - reserve:page_size - reserve + 16]
        plain = _aes256_cbc_decrypt(lib, key, iv, page[skip:page_size - reserve])
        out += (b"SQLite format 3\x00" if start == 0 else b"") + plain + bytes(reserve)
    Path(dst).write_bytes(bytes(out))


def table_contents(path):
    """Every table of a plain SQLite file with all its rows, for comparing two files."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
        return {t: db.execute(f'SELECT * FROM "{t}" ORDER BY rowid').fetchall() for t in tables}
