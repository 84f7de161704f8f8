"""Fixtures of the API tests: the real vemora binary on a free loopback port, each instance
in its own temporary working directory with its own .env and regions directory, and the one
fake-services process that plays the remote services."""

import functools
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "fakes"))
sys.path.insert(0, str(REPO / "tools"))

from control import FakeServices  # noqa: E402
import gen_region  # noqa: E402
from vemora_client import Vemora  # noqa: E402

BINARY = Path(os.environ.get("VEMORA_BINARY", REPO / "build" / "vemora"))
TEST_REGION_KEY = "test-region-key"

# The Windows build runs under Wine through scripts/wine-vemora. It sees this machine's files
# through drive Z: and names them as Windows does. Its Wine prefix is scripts/wine-vemora's.
UNDER_WINE = BINARY.name == "wine-vemora"
WINE_PREFIX = Path(os.environ.get("WINEPREFIX", f"{os.environ.get('TMPDIR', '/tmp')}/vemora-wine-prefix-{os.getuid()}"))


# The system's words for a file replace whose target is a directory.
REPLACE_DIRECTORY_ERROR = "Access denied" if UNDER_WINE else "Is a directory"


def copy_of_program(path):
    """A copy of the program under test at `path` (under Wine, `path` with ".exe"), as
    `Instance.start` takes it."""
    if not UNDER_WINE:
        shutil.copy(BINARY, path)
        return path
    path = path.with_suffix(".exe")
    shutil.copy(REPO / "build-windows" / "vemora.exe", path)
    return path


def program_path(path):
    """`path` as the program under test names it in its answers and log lines."""
    return "Z:" + str(path).replace("/", "\\") if UNDER_WINE else str(path)


def local_path(path):
    """A path the program under test named, as a path on this machine: under Wine, drive Z: is
    the root and drive C: the prefix's drive_c."""
    if not UNDER_WINE:
        return Path(path)
    drive, rest = path[:2].upper(), path[2:].replace("\\", "/").lstrip("/")
    return {"Z:": Path("/"), "C:": WINE_PREFIX / "drive_c"}[drive] / rest


# Settings of the developer's own environment must not leak into the instances under test.
_SETTING_VARS = ("ADDR", "REGIONS_DIR", "ACTIVE_REGION", "ERP_URL", "ERP_KEY", "CSV_VERSION",
                 "ERP_TIMEOUT_SEC", "MAX_PAGE_SIZE", "GEOCODER_PROVIDER", "GEOCODER_FALLBACK_TO_YANDEX",
                 "YANDEX_GEOCODER_API_KEY", "OSM_DELAY", "GEOCODER_ACCEPT_STREET_LEVEL", "REGION_DB_KEY",
                 "DISTRIBUTION_URL", "DISTRIBUTION_API_KEY", "NOMINATIM_URL", "YANDEX_GEOCODER_URL", "VEMORA_BROWSER",
                 "CORS_ALLOWED_ORIGINS", "ALLOWED_HOSTS",
                 "VEMORA_SEND_TIMEOUT_SEC", "NOMINATIM_PUBLIC_POLICY", "GEOCODE_CACHE_DAYS", "JOURNAL_KEEP_DAYS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@functools.cache
def wine_temp_dir():
    """Under Wine, the Windows temporary directory of the prefix (Wine sets TEMP itself)."""
    env = {**os.environ, "WINEPREFIX": str(WINE_PREFIX), "WINEDEBUG": "-all"}
    out = subprocess.run(["/usr/lib/wine/wine64", "cmd", "/c", "echo %TEMP%"], env=env, check=True,
                         capture_output=True, text=True, timeout=300).stdout
    return local_path(out.strip().splitlines()[-1])


@pytest.fixture(scope="session", autouse=True)
def wine_prefix():
    """Under Wine, the prefix every instance shares is made before the first one starts (Wine
    says so on standard error when it makes one)."""
    if UNDER_WINE:
        env = {**os.environ, "WINEPREFIX": str(WINE_PREFIX), "WINEDEBUG": "-all"}
        subprocess.run(["/usr/lib/wine/wine64", "wineboot", "-i"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


@pytest.fixture(scope="session")
def fakes():
    with FakeServices().start() as f:
        yield f


@pytest.fixture
def fake(fakes):
    fakes.reset()
    return fakes


@pytest.fixture(scope="session")
def region_cache(tmp_path_factory):
    """Region files made once per session, keyed by their parameters; copy before use."""
    root = tmp_path_factory.mktemp("regions")
    made = {}

    def get(code="77", houses=400, encrypted=False, key=TEST_REGION_KEY, **kw):
        ident = (code, houses, encrypted, key, tuple(sorted(kw.items())))
        if ident not in made:
            d = root / f"r{len(made)}"
            d.mkdir()
            plain = d / f"gar_{code}.sqlite"
            gen_region.generate(str(plain), region=code, houses=houses, **kw)
            if encrypted:
                subprocess.run([str(BINARY), "--encrypt-db", str(plain), key], check=True)
                plain.unlink()
                made[ident] = d / f"gar_{code}.sqlite.enc"
            else:
                made[ident] = plain
        return made[ident]

    return get


class Instance:
    """One running vemora process."""

    def __init__(self, workdir, env, args=()):
        self.workdir = Path(workdir)
        self.env = env
        self.args = list(args)
        self.port = int(env["ADDR"].rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.port}"
        self.stdout_path = self.workdir / "stdout.log"
        self.stderr_path = self.workdir / "stderr.log"
        self.proc = None
        self.api = Vemora(self.url)

    def start(self, wait=True, program=None):
        """Starts the program under test, or `program`, a `copy_of_program`."""
        command = [str(program)] if program else [str(BINARY)]
        if program and UNDER_WINE:
            command.insert(0, str(REPO / "scripts" / "wine"))
        self.proc = subprocess.Popen([*command, *self.args], cwd=self.workdir, env=self.env,
                                     stdout=open(self.stdout_path, "ab"), stderr=open(self.stderr_path, "ab"),
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"vemora exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError(f"vemora did not start listening:\n{self.log()}")

    def log(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace") if self.stderr_path.exists() else ""

    def requests_log(self):
        return self.stdout_path.read_text(encoding="utf-8", errors="replace") if self.stdout_path.exists() else ""

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture
def make_vemora(tmp_path, fakes):
    """Builds an instance: make_vemora(regions=[path, ...], env={...}, dotenv="...")."""
    started = []

    def make(regions=(), env=None, dotenv=None, args=(), start=True, workdir=None, regions_dir=None):
        wd = Path(workdir) if workdir else tmp_path / f"vemora{len(started)}"
        wd.mkdir(parents=True, exist_ok=True)
        rdir = Path(regions_dir) if regions_dir else wd / "regions"
        rdir.mkdir(parents=True, exist_ok=True)
        for r in regions:
            target = rdir / Path(r).name
            target.write_bytes(Path(r).read_bytes())
        base = {k: v for k, v in os.environ.items() if k not in _SETTING_VARS}
        base.update({
            "ADDR": f"127.0.0.1:{free_port()}",
            "VEMORA_BROWSER": "none",
            "REGION_DB_KEY": TEST_REGION_KEY,
            "HOME": str(wd),
            **fakes.env(),
        })
        if UNDER_WINE:
            base["WINEPREFIX"] = str(WINE_PREFIX)
        if dotenv is None:
            dotenv = f"REGIONS_DIR={rdir}\n"
        (wd / ".env").write_text(dotenv, encoding="utf-8")
        base.update(env or {})
        inst = Instance(wd, base, args)
        inst.regions_dir = rdir
        started.append(inst)
        if start:
            inst.start()
        return inst

    yield make
    for inst in started:
        inst.stop()


@pytest.fixture
def vemora(make_vemora, region_cache):
    """An instance on a small plain region 77."""
    return make_vemora(regions=[region_cache()])
