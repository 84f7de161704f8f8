"""Helpers of the distribution tests: an instance wired to the fake distribution service, a
region published there, and looks at the regions directory."""

import base64
import hashlib
import os
from pathlib import Path

from conftest import UNDER_WINE

KEY = "dist-key"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def start(make_vemora, tmp_path, regions=(), active=None, key=KEY, timeout=None, name="rd"):
    """An instance whose regions directory is tmp_path/name, with ACTIVE_REGION in .env when
    given and the distribution key in the environment."""
    rdir = tmp_path / name
    rdir.mkdir(exist_ok=True)
    dotenv = f"REGIONS_DIR={rdir}\n" + (f"ACTIVE_REGION={active}\n" if active else "")
    env = {"DISTRIBUTION_API_KEY": key}
    if timeout is not None:
        env["ERP_TIMEOUT_SEC"] = str(timeout)
    return make_vemora(regions=regions, dotenv=dotenv, env=env, regions_dir=rdir)


def publish(fake, entries, files=(), key=KEY):
    """entries: catalogue entries (FakeServices.region_entry); files: (code, data, kwargs)."""
    fake.dist_catalogue(key, entries)
    for code, data, kw in files:
        fake.dist_file(code, data=data, **kw)


def serve(fake, code, data, sha256=True, encrypted=None, **framing):
    """Serves `data` for `code` as fake.dist_file does, and takes the stand-in's framing faults
    too (distribution.py "file"): declared_length= the Content-Length sent, excess= the bytes
    sent past the file, or "endless"."""
    payload = {"code": code, "data_b64": base64.b64encode(data).decode(), "sha256": sha256,
               "encrypted": encrypted, **framing}
    return fake.post("distribution/file", payload)


def snapshot(directory):
    """Every file below the directory with its bytes."""
    directory = Path(directory)
    return {str(p.relative_to(directory)): p.read_bytes()
            for p in sorted(directory.rglob("*")) if p.is_file()}


def temporaries(directory):
    return [p.name for p in Path(directory).iterdir() if ".tmp" in p.name and p.is_file()]


def download(inst, code, **kw):
    return inst.api.post("/api/distribution/download", {"region_code": code}, **kw)


def active_code(inst):
    body = inst.api.get("/api/settings").json()
    return body["active_region_code"] if body["database_ready"] else None


def mtime_ns(path):
    """A file's modification time as the program under test reads it: Windows counts in
    steps of 100 ns."""
    ns = os.stat(path).st_mtime_ns
    return ns - ns % 100 if UNDER_WINE else ns
