"""Tests of the fake services process itself: routing, recording, faults, the three stand-ins.

Run: /usr/bin/python3 -m pytest tests/fakes
"""

import hashlib
import http.client
import json
import os
import socket
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import pytest

from control import SERVER, FakeServices


class Reply:
    """What a client saw: status, headers, body (partial when the transfer broke), the error."""

    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = b""
        self.error = None
        self.elapsed = None


def call(fake, path, method="GET", headers=None, body=None, timeout=5.0, read_first=None):
    """One exchange on a fresh connection. read_first: read exactly this many body bytes before
    reading the rest (so a stall shows what arrived before it)."""
    reply = Reply()
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        reply.status = resp.status
        reply.headers = {k.lower(): v for k, v in resp.getheaders()}
        if read_first:
            reply.body = resp.read(read_first)
        reply.body += resp.read()
    except http.client.IncompleteRead as e:
        reply.body += e.partial
        reply.error = e
    except (OSError, http.client.HTTPException) as e:
        reply.error = e
    finally:
        conn.close()
    reply.elapsed = time.monotonic() - start
    return reply


def q(**params):
    return "?" + urllib.parse.urlencode(params)


# ---------------------------------------------------------------- process, routing, recording


def test_process_starts_on_given_port_and_ends_when_stdin_closes():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    f = FakeServices(port=port).start()
    proc = f.proc
    assert f.port == port and f.health()["services"] == [
        "distribution", "nominatim", "userside", "yandex"]
    f.stop()
    assert proc.returncode == 0  # left through stdin EOF, not killed
    assert os.path.isfile(SERVER)


def test_routes_and_request_log(fake):
    fake.yandex_answer("*", lat=1, lon=2)
    path_y = "/yandex/1.x/?geocode=A+b&x=1&x=2&apikey="
    replies = [
        call(fake, path_y, headers={"X-Probe": "yes"}),
        call(fake, "/dist/api/unknown", method="POST", body=b"\x00raw\xffbody"),
        call(fake, "/nowhere"),
        call(fake, "/nominatim//search?q=x"),          # a doubled slash is not the route
        call(fake, "/nominatim/search?q=x", method="PUT", body=b""),
    ]
    assert [r.status for r in replies] == [200, 404, 404, 404, 405]
    assert replies[4].headers["allow"] == "GET"

    log = fake.requests()
    assert [(r.service, r.method, r.path, r.status) for r in log] == [
        ("yandex", "GET", "/yandex/1.x/", 200),
        ("distribution", "POST", "/dist/api/unknown", 404),
        (None, "GET", "/nowhere", 404),
        ("nominatim", "GET", "/nominatim//search", 404),
        ("nominatim", "PUT", "/nominatim/search", 405),
    ]
    y = log[0]
    assert y.raw_query == "geocode=A+b&x=1&x=2&apikey="
    assert y.query == {"geocode": ["A b"], "x": ["1", "2"], "apikey": [""]}
    assert y.header("x-probe") == "yes" and y.body == b""
    assert log[1].body == b"\x00raw\xffbody"
    times = [r.time for r in log]
    assert times == sorted(times) and times[-1] - times[0] < 5

    assert [r.path for r in fake.requests(service="nominatim", clear=True)] == [
        "/nominatim//search", "/nominatim/search"]
    assert [r.service for r in fake.requests()] == ["yandex", "distribution", None]
    fake.clear_requests()
    assert fake.requests() == []


def test_keep_alive_and_parallel_requests(fake):
    """vemora's one HTTP client reuses connections, and a push runs 20 geocoding workers."""
    fake.yandex_answer("*", lat=1, lon=2)
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=5)
    for _ in range(2):
        conn.request("GET", "/yandex/1.x/" + q(format="json", geocode="A"))
        resp = conn.getresponse()
        assert resp.status == 200 and resp.read()
    conn.close()

    fake.fault("yandex", "delay", times=None, delay_s=0.4)
    with ThreadPoolExecutor(20) as pool:
        start = time.monotonic()
        replies = list(pool.map(
            lambda i: call(fake, "/yandex/1.x/" + q(format="json", geocode=str(i))), range(20)))
        elapsed = time.monotonic() - start
    assert all(r.status == 200 for r in replies) and elapsed < 1.5


def test_reset_forgets_answers_faults_and_log(fake):
    fake.yandex_configure(api_key="k", answers={"A": {"lat": 1, "lon": 2}})
    fake.fault("yandex", "status", times=None, status=500)
    assert call(fake, "/yandex/1.x/" + q(apikey="k", format="json", geocode="A")).status == 500
    fake.reset()
    assert fake.requests() == [] and fake.faults() == []
    r = call(fake, "/yandex/1.x/" + q(format="json", geocode="A"))
    assert r.status == 200  # no key demanded any more
    assert json.loads(r.body)["response"]["GeoObjectCollection"]["featureMember"] == []


# ---------------------------------------------------------------- faults


@pytest.mark.parametrize("rule, queries, statuses", [
    ({}, ["A", "A"], [503, 200]),                                   # once (the default)
    ({"times": 2}, ["A", "A", "A"], [503, 503, 200]),
    ({"times": None}, ["A", "B", "A"], [503, 503, 503]),            # always
    ({"params": {"geocode": "B"}}, ["A", "B", "B"], [200, 503, 200]),
    ({"skip": 1}, ["A", "A", "A"], [200, 503, 200]),
    ({"path": "/yandex/2.x/"}, ["A"], [200]),                       # other path: no hit
])
def test_fault_matching_and_counting(fake, rule, queries, statuses):
    fake.yandex_answer("*", lat=1, lon=2)
    fake.fault("yandex", "status", **dict({"status": 503}, **rule))
    fake.fault("nominatim", "status", times=None, status=500)     # another service: never hits
    got = [call(fake, "/yandex/1.x/" + q(format="json", geocode=g)).status for g in queries]
    assert got == statuses
    hit = [r.fault is not None for r in fake.requests("yandex")]
    assert hit == [s == 503 for s in statuses]


def _normal(fake):
    fake.yandex_answer("*", lat=55.5, lon=37.5)
    return call(fake, "/yandex/1.x/" + q(format="json", geocode="A"))


def check_status(r, full):
    assert (r.status, r.body, r.headers["content-type"]) == (429, b"slow down", "text/plain")


def check_delay(r, full):
    assert r.elapsed >= 0.3 and (r.status, r.body) == (200, full.body)


def check_not_json(r, full):
    assert r.status == 200 and r.headers["content-type"].startswith("application/json")
    with pytest.raises(ValueError):
        json.loads(r.body)


def check_truncate(r, full):
    assert isinstance(r.error, http.client.IncompleteRead)
    assert r.headers["content-length"] == str(len(full.body))
    assert r.body == full.body[:10]


def check_drop(r, full):
    assert r.status is None and isinstance(r.error, (http.client.RemoteDisconnected,
                                                     ConnectionError))


def check_reset(r, full):
    assert r.status is None and isinstance(r.error, ConnectionResetError)


def check_stall(r, full):
    assert r.status == 200 and isinstance(r.error, socket.timeout)
    assert r.body == full.body[:7] and r.elapsed < 3


def check_slow_finish(r, full):
    assert r.error is None and r.body == full.body and r.elapsed >= 0.3


@pytest.mark.parametrize("rule, check", [
    ({"kind": "status", "status": 429, "body": "slow down", "content_type": "text/plain"},
     check_status),
    ({"kind": "delay", "delay_s": 0.3}, check_delay),
    ({"kind": "not_json"}, check_not_json),
    ({"kind": "truncate", "keep_bytes": 10}, check_truncate),
    ({"kind": "drop"}, check_drop),
    ({"kind": "drop", "rst": True}, check_reset),
    ({"kind": "stall", "keep_bytes": 7, "stall_s": 30}, check_stall),
    ({"kind": "stall", "keep_bytes": 7, "stall_s": 0.3, "then": "finish"}, check_slow_finish),
], ids=lambda v: v.__name__[6:] if callable(v) else None)
def test_fault_kinds_on_the_wire(fake, rule, check):
    full = _normal(fake)
    assert full.status == 200 and full.error is None
    fake.fault("yandex", **rule)
    r = call(fake, "/yandex/1.x/" + q(format="json", geocode="A"), timeout=0.6, read_first=7)
    fake.release_stalls()
    check(r, full)
    last = fake.requests("yandex")[-1]
    assert last.fault["kind"] == rule["kind"]
    assert last.status == (None if rule["kind"] == "drop" else r.status)


# ---------------------------------------------------------------- Yandex


def yget(fake, **params):
    r = call(fake, "/yandex/1.x/" + q(**params))
    return r, (json.loads(r.body) if r.body[:1] in (b"{", b"[") else None)


def members(doc):
    return doc["response"]["GeoObjectCollection"]["featureMember"]


def test_yandex_answers_key_check_and_unknown_queries(fake):
    fake.yandex_configure(api_key="KEY", answers={
        "Россия, г Москва, ул Тверская, д. 7": {"lat": 55.757816, "lon": 37.611347},
        "two": {"features": [{"lat": 1, "lon": 2}, {"lat": 3, "lon": 4}]},
    })
    r, doc = yget(fake, apikey="KEY", format="json",
                  geocode="Россия, г Москва, ул Тверская, д. 7", results="1")
    assert r.status == 200 and r.headers["content-type"] == "application/json; charset=utf-8"
    geo = members(doc)[0]["GeoObject"]
    assert geo["Point"]["pos"] == "37.611347 55.757816"  # longitude first
    meta = geo["metaDataProperty"]["GeocoderMetaData"]
    assert (meta["kind"], meta["precision"]) == ("house", "exact")

    _, doc = yget(fake, apikey="KEY", format="json", geocode="two", results="1")
    assert [m["GeoObject"]["Point"]["pos"] for m in members(doc)] == ["2 1"]

    _, doc = yget(fake, apikey="KEY", format="json", geocode="nowhere")
    assert members(doc) == []
    assert doc["response"]["GeoObjectCollection"]["metaDataProperty"][
        "GeocoderResponseMetaData"]["found"] == "0"

    for bad in ({"apikey": "other"}, {}):
        r, doc = yget(fake, format="json", geocode="two", **bad)
        assert r.status == 403 and doc == {"statusCode": 403, "error": "Forbidden",
                                           "message": "Invalid api key"}


@pytest.mark.parametrize("script, check", [
    ({"pos": "NaN 55.7"}, lambda d, b: members(d)[0]["GeoObject"]["Point"]["pos"] == "NaN 55.7"),
    ({"pos": "37.6"}, lambda d, b: members(d)[0]["GeoObject"]["Point"]["pos"] == "37.6"),
    ({"pos": [37.6, 55.7]},
     lambda d, b: members(d)[0]["GeoObject"]["Point"]["pos"] == [37.6, 55.7]),
    ({"no_point": True}, lambda d, b: "Point" not in members(d)[0]["GeoObject"]),
    ({"feature_raw": [1]}, lambda d, b: members(d) == [[1]]),
    ({"geo_object_raw": "x"}, lambda d, b: members(d) == [{"GeoObject": "x"}]),
    ({"body_json": [{"response": {}}]}, lambda d, b: d == [{"response": {}}]),
    ({"body_text": "<html>oops"}, lambda d, b: b == b"<html>oops"),
    ({"body_json": None}, lambda d, b: b == b"null"),
    ({"lat": 1, "lon": 2, "huge_bytes": 3_000_000},
     lambda d, b: len(b) > 3_000_000 and members(d)[0]["GeoObject"]["Point"]["pos"] == "2 1"),
])
def test_yandex_pathological_answers(fake, script, check):
    fake.yandex_answer("A", script)
    r = call(fake, "/yandex/1.x/" + q(format="json", geocode="A"))
    assert r.status == 200
    doc = json.loads(r.body) if r.body[:1] in (b"{", b"[") else None
    assert check(doc, r.body)


@pytest.mark.parametrize("kind, opener", [("array", b"["), ("object", b'{"a":')])
def test_yandex_deeply_nested_answer(fake, kind, opener):
    fake.yandex_answer("A", lat=1, lon=2, nested_depth=50_000, nested_kind=kind)
    body = call(fake, "/yandex/1.x/" + q(format="json", geocode="A")).body
    assert opener * 50_000 in body and b'"pos":"2 1"' in body
    with pytest.raises(RecursionError):
        json.loads(body)


@pytest.mark.parametrize("script, level", [
    ({}, {"precision": "exact", "kind": "house"}),
    ({"match": "road"}, {"precision": "street", "kind": "street"}),
    ({"match": "settlement"}, {"precision": "other", "kind": "locality"}),
    ({"match": "unstated"}, {}),
    ({"match": "road", "precision": "near"}, {"precision": "near", "kind": "street"}),
    ({"kind": None}, {"precision": "exact"}),
])
def test_yandex_features_name_their_level(fake, script, level):
    fake.yandex_answer("A", dict(script, lat=55.7, lon=37.6))
    _, doc = yget(fake, format="json", geocode="A")
    meta = members(doc)[0]["GeoObject"]["metaDataProperty"]["GeocoderMetaData"]
    assert {k: meta[k] for k in ("precision", "kind") if k in meta} == level
    assert meta["text"] == "Россия, A"


def test_yandex_scripted_status_keeps_json_error_shape(fake):
    fake.yandex_answer("A", status=429)
    r, doc = yget(fake, format="json", geocode="A")
    assert r.status == 429 and doc["statusCode"] == 429


# ---------------------------------------------------------------- Nominatim


def nget(fake, headers=None, **params):
    r = call(fake, "/nominatim/search" + q(**params), headers=headers)
    return r, (json.loads(r.body) if r.status == 200 else None)


def test_nominatim_house_road_and_unknown(fake):
    fake.nominatim_answer("Москва, Тверская, 7", [fake.house(55.7578, 37.6113),
                                                  fake.road(55.7, 37.6)])
    fake.nominatim_answer("Тверская", fake.road(55.76, 37.61))
    fake.nominatim_answer("numeric", fake.house(1.5, 2.5, extra={"lat": 1.5, "lon": None}))
    ua = {"User-Agent": "vemora/1.0"}
    common = {"countrycodes": "ru", "format": "json"}

    r, places = nget(fake, ua, q="Москва, Тверская, 7", limit="1", **common)
    assert r.headers["content-type"] == "application/json; charset=utf-8"
    assert len(places) == 1
    house = places[0]
    assert (house["lat"], house["lon"], house["class"]) == ("55.7578", "37.6113", "building")

    _, places = nget(fake, ua, q="Москва, Тверская, 7", **common)
    assert [p["class"] for p in places] == ["building", "highway"]  # default limit 10

    _, (road,) = nget(fake, ua, q="Тверская", limit="1", **common)
    assert (road["class"], road["addresstype"], road["lat"]) == ("highway", "road", "55.76")

    _, (v2,) = nget(fake, ua, q="Тверская", format="jsonv2")
    assert v2["category"] == "highway" and "class" not in v2

    _, (num,) = nget(fake, ua, q="numeric", **common)
    assert num["lat"] == 1.5 and "lon" not in num

    assert nget(fake, ua, q="nowhere", **common)[1] == []
    assert nget(fake, ua, q="  ", **common)[0].status == 400
    assert fake.requests("nominatim")[0].header("User-Agent") == "vemora/1.0"


LEVEL_KEYS = ("class", "type", "addresstype", "place_rank")


@pytest.mark.parametrize("place, level", [
    (dict(match="house"), ("building", "yes", "building", 30)),
    (dict(match="road"), ("highway", "residential", "road", 26)),
    (dict(match="settlement"), ("place", "village", "village", 19)),
    (dict(match="unstated"), ()),
    (dict(match="settlement", type="city", addresstype="city", place_rank=16), ("place", "city", "city", 16)),
    (dict(match="house", place_rank=None), ("building", "yes", "building")),
])
def test_nominatim_places_name_their_level(fake, place, level):
    fake.nominatim_answer("A", dict(place, lat=55.7, lon=37.6))
    _, (got,) = nget(fake, q="A", format="json")
    assert tuple(got[k] for k in LEVEL_KEYS if k in got) == level
    assert (got["lat"], got["lon"]) == ("55.7", "37.6")


def test_nominatim_min_interval_and_user_agent(fake):
    fake.nominatim_configure(min_interval=0.3, require_user_agent=True)
    ua = {"User-Agent": "vemora/1.0"}
    assert nget(fake, ua, q="a", format="json")[0].status == 200
    assert nget(fake, ua, q="a", format="json")[0].status == 429
    time.sleep(0.35)
    assert nget(fake, ua, q="a", format="json")[0].status == 200
    time.sleep(0.35)
    assert nget(fake, None, q="a", format="json")[0].status == 403
    times = fake.nominatim_times()
    assert times == [r.time for r in fake.requests("nominatim")]
    assert times[2] - times[1] >= 0.3 and times[1] - times[0] < 0.3


# ---------------------------------------------------------------- distribution


def dget(fake, path, key="K1", **kw):
    return call(fake, "/dist/api/distribution/" + path,
                headers={"X-API-Key": key} if key is not None else {}, **kw)


def test_distribution_catalogue_per_key(fake):
    e77 = fake.region_entry("77", "Москва", encrypted=True, data=b"db77")
    fake.dist_catalogue("K1", [e77])
    fake.dist_catalogue("K2", [fake.region_entry("07", "Кабардино-Балкария")])
    fake.dist_catalogue("BROKEN", body_text="[{")

    r = dget(fake, "regions")
    assert r.status == 200 and json.loads(r.body) == [e77]
    assert e77["sha256"] == hashlib.sha256(b"db77").hexdigest() and e77["size_bytes"] == 4
    assert [e["region_code"] for e in json.loads(dget(fake, "regions", "K2").body)] == ["07"]
    assert dget(fake, "regions", "BROKEN").body == b"[{"
    for key in ("nope", None, "k1"):
        r = dget(fake, "regions", key)
        assert (r.status, r.body) == (401, b"invalid api key\n")
    assert fake.requests("distribution")[0].header("X-API-Key") == "K1"


def test_distribution_files_headers_and_codes(fake):
    fake.dist_catalogue("K1", [fake.region_entry(c) for c in ("77", "50", "a/b", "07")])
    fake.dist_file("77", b"plain-77", encrypted=True)
    fake.dist_file("50", b"fifty", sha256="AB" * 32, encrypted="yes")
    fake.dist_file("a/b", "slash", sha256=None)
    fake.dist_file("99", b"not in K1's catalogue")

    r = dget(fake, "files/77")
    assert (r.status, r.body) == (200, b"plain-77")
    assert r.headers["x-sha256"] == hashlib.sha256(b"plain-77").hexdigest()
    assert r.headers["x-encrypted"] == "1"
    assert r.headers["content-type"] == "application/octet-stream"

    r = dget(fake, "files/50")
    assert (r.headers["x-sha256"], r.headers["x-encrypted"]) == ("AB" * 32, "yes")

    r = dget(fake, "files/a%2Fb")
    assert r.status == 200 and r.body == b"slash" and "x-sha256" not in r.headers
    assert "x-encrypted" not in r.headers

    statuses = {p: dget(fake, p).status for p in ("files/a/b", "files/99", "files/07")}
    assert statuses == {"files/a/b": 404, "files/99": 404, "files/07": 404}
    assert dget(fake, "files/77", key="K2").status == 401


def _vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_distribution_streams_a_large_file_from_disk_and_cuts_it(tmp_path):
    size = 160 * 1024 * 1024
    path = tmp_path / "gar_77.sqlite"
    with open(path, "wb") as f:
        f.write(b"SQLite format 3\x00")
        f.truncate(size)  # sparse: cheap to make, still 160 MiB to send
        f.seek(size - 3)
        f.write(b"end")
    with FakeServices().start() as fake:  # own process, so its peak memory is this test's
        fake.dist_catalogue("K1", [fake.region_entry("77")])
        sha = fake.dist_file("77", path=path)["sha256"]

        conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=30)
        conn.request("GET", "/dist/api/distribution/files/77", headers={"X-API-Key": "K1"})
        resp = conn.getresponse()
        assert resp.getheader("Content-Length") == str(size)
        h, n = hashlib.sha256(), 0
        while chunk := resp.read(1 << 20):
            h.update(chunk)
            n += len(chunk)
        conn.close()
        assert (n, h.hexdigest()) == (size, sha) and resp.getheader("X-SHA256") == sha
        assert _vm_hwm_kib(fake.proc.pid) < 64 * 1024  # never held the file in memory

        fake.fault("distribution", "truncate", path="/dist/api/distribution/files/",
                   keep_bytes=3 << 20)
        r = dget(fake, "files/77", timeout=30)
        assert isinstance(r.error, http.client.IncompleteRead) and len(r.body) == 3 << 20
        assert r.headers["content-length"] == str(size)
