"""GET /api/distribution/regions: the service's catalogue with what this machine has, and the
checksum sidecars that spare a listing from reading unchanged region files."""

import json
import os
from pathlib import Path

import pytest

from control import FakeServices
from distribution_helpers import KEY, download, mtime_ns, publish, sha, start


def listing(inst):
    return inst.api.get("/api/distribution/regions")


def test_entries_in_service_order_with_local_members(fake, make_vemora, region_cache, tmp_path):
    inst = start(make_vemora, tmp_path, regions=[region_cache()])
    local = (inst.regions_dir / "gar_77.sqlite").read_bytes()
    publish(fake, [
        fake.region_entry("77", "Москва", data=local, download_url="/f/77") | {"sha256": sha(local).upper()},
        fake.region_entry("50", "Московская область", encrypted=True, size_bytes=10, sha256="ab"),
        {"region_code": "01", "unknown": [1]},
    ])
    r = listing(inst)
    assert r.status == 200 and r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.text == (
        '[{"region_code":"77","region_name":"Москва","encrypted":false,"size_bytes":%d,'
        '"updated_at":"2025-01-01T00:00:00Z","sha256":"%s","download_url":"/f/77",'
        '"local_active":true,"local_downloaded":true},'
        '{"region_code":"50","region_name":"Московская область","encrypted":true,"size_bytes":10,'
        '"updated_at":"2025-01-01T00:00:00Z","sha256":"ab","download_url":"/api/distribution/files/50"},'
        '{"region_code":"01","region_name":"","encrypted":false,"size_bytes":0,"updated_at":"","sha256":"",'
        '"download_url":""}]\n' % (len(local), sha(local).upper()))
    (req,) = fake.requests("distribution")
    assert req.path == "/dist/api/distribution/regions" and req.header("X-API-Key") == KEY


def test_local_file_that_differs_is_an_update(fake, make_vemora, region_cache, tmp_path):
    inst = start(make_vemora, tmp_path, regions=[region_cache()])
    publish(fake, [fake.region_entry("77", data=b"the published file")])
    (entry,) = listing(inst).json()
    assert entry["local_downloaded"] is True and entry["update_available"] is True


@pytest.mark.parametrize("answer, error", [
    (dict(kind="status", status=401, body="  invalid api key\n"), "distribution regions http 401: invalid api key"),
    (dict(kind="not_json"), "not valid JSON"),
    (dict(kind="drop"), "/dist/api/distribution/regions"),
])
def test_service_failures_are_502(answer, error, fake, make_vemora, tmp_path):
    publish(fake, [])
    fake.fault("distribution", **answer)
    r = listing(start(make_vemora, tmp_path))
    assert r.status == 502
    assert error in r.json()["error"]


def test_wrong_key_and_wrong_shapes_are_502(fake, make_vemora, tmp_path):
    inst = start(make_vemora, tmp_path, key="other-key")
    publish(fake, [])
    assert listing(inst).json() == {"error": "distribution regions http 401: invalid api key"}
    for body, mentions in (('{"a":1}', "array"), ('[{"region_code":"77","size_bytes":"big"}]', "size_bytes")):
        fake.dist_catalogue("other-key", body_text=body)
        r = listing(inst)
        assert r.status == 502 and mentions in r.json()["error"]


# ---- redirects: the key goes only to the configured origin ----

REGIONS = "/dist/api/distribution/regions"
FILE_77 = "/dist/api/distribution/files/77"


@pytest.fixture(scope="module")
def elsewhere():
    """A second stand-in process: another origin (another port) for a redirect to name."""
    with FakeServices().start() as f:
        yield f


REDIRECTS = [
    # id, answered path, Location ({port}: the service, {other}: the second stand-in), followed
    ("listing to another port", REGIONS, "http://127.0.0.1:{other}" + REGIONS, False),
    ("listing to another host name", REGIONS, "http://localhost:{port}" + REGIONS, False),
    ("listing to https", REGIONS, "https://127.0.0.1:{port}" + REGIONS, False),
    ("listing within the service, relative", REGIONS, REGIONS + "?moved=1", True),
    ("file to another port", FILE_77, "http://127.0.0.1:{other}" + FILE_77, False),
    ("file within the service, absolute", FILE_77, "http://127.0.0.1:{port}" + FILE_77 + "?moved=1", True),
]


@pytest.mark.parametrize("case", REDIRECTS, ids=[c[0] for c in REDIRECTS])
def test_redirects_leave_the_service_only_without_following(case, fake, elsewhere, make_vemora, tmp_path):
    _, path, location, followed = case
    data = b"region 77"
    elsewhere.reset()
    for service in (fake, elsewhere):  # either would answer the key
        publish(service, [fake.region_entry("77", data=data)], [("77", data, {})])
    fake.fault("distribution", "status", path=path, status=302, body="moved",
               headers={"Location": location.format(port=fake.port, other=elsewhere.port)})
    inst = start(make_vemora, tmp_path)
    r = listing(inst) if path == REGIONS else download(inst, "77")

    asked = fake.requests() + elsewhere.requests()
    assert all(q.header("X-API-Key") == KEY for q in asked)
    assert elsewhere.requests() == []
    answered = [q.raw_query for q in asked if q.path == path]
    if followed:
        assert r.status == 200, r.text
        assert answered == ["", "moved=1"]
    else:
        what = "regions" if path == REGIONS else "file"
        assert r.status == 502 and r.json() == {"error": f"distribution {what} http 302: "}
        assert answered == [""]


# ---- checksum sidecars, seen through the listing ----

FAKE_HASH = "ab" * 32


def _sidecar(path):
    return Path(str(path) + ".sha256")


def _write_sidecar(path, hash_text, dt_ns=0, dsize=0):
    _sidecar(path).write_text(json.dumps(
        {"sha256": hash_text, "mtime_ns": mtime_ns(path) + dt_ns, "size_bytes": os.path.getsize(path) + dsize}))


@pytest.fixture
def published_77(fake, make_vemora, region_cache, tmp_path):
    """Region 77 on disk; the catalogue publishes FAKE_HASH for it with the file's own size,
    so the listing says "no update" only when it takes the hash from the sidecar."""
    inst = start(make_vemora, tmp_path, regions=[region_cache()])
    path = inst.regions_dir / "gar_77.sqlite"
    publish(fake, [fake.region_entry("77", size_bytes=path.stat().st_size, sha256=FAKE_HASH)])
    return inst, path


def _hashed_again(inst, path):
    (entry,) = listing(inst).json()
    assert entry["update_available"] is True  # the real hash is not FAKE_HASH
    stored = json.loads(_sidecar(path).read_text())
    assert stored == {"sha256": sha(path.read_bytes()), "mtime_ns": mtime_ns(path),
                      "size_bytes": path.stat().st_size}


def test_valid_sidecar_is_reused(published_77):
    inst, path = published_77
    _write_sidecar(path, " " + FAKE_HASH.upper())
    before = _sidecar(path).read_bytes()
    (entry,) = listing(inst).json()
    assert "update_available" not in entry
    assert _sidecar(path).read_bytes() == before


@pytest.mark.parametrize("spoil", [
    lambda p: _write_sidecar(p, FAKE_HASH, dsize=1),
    lambda p: _write_sidecar(p, FAKE_HASH, dt_ns=-1),
    lambda p: (_write_sidecar(p, FAKE_HASH), os.utime(p, ns=(mtime_ns(p) + 10**9, mtime_ns(p) + 10**9))),
    lambda p: _sidecar(p).write_text('{"sha256":"' + FAKE_HASH),
    lambda p: _sidecar(p).write_text('{"sha256":"   ","mtime_ns":0,"size_bytes":0}'),
    lambda p: None,
], ids=["size differs", "time differs", "file touched", "damaged", "blank hash", "missing"])
def test_stale_or_damaged_sidecar_is_replaced(spoil, published_77):
    inst, path = published_77
    spoil(path)
    _hashed_again(inst, path)



@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_a_catalogue_at_vemoras_own_address_is_refused_without_a_call(make_vemora, host):
    inst = make_vemora(env={"DISTRIBUTION_API_KEY": KEY}, start=False)
    inst.env["DISTRIBUTION_URL"] = f"http://{host}:{inst.port}/dist"
    inst.start()
    r = listing(inst)
    assert r.status == 502
    assert "refused: this is vemora's own address" in r.json()["error"]
    # The refused call never arrived: the one request in the log is the listing itself.
    assert len(inst.requests_log().splitlines()) == 1
