"""The address listing (GET /api/get_addr) and the simple export (GET /api/export_addr_csv)
on generated region files, with coordinates from the geocoder fakes."""

import re
import socket
import time

import pytest

import gen_region
from query_helpers import (BOM, FILE_NAME, HEADER_317, HEADER_319, HEADER_SIMPLE, ImportFile, RegionDB, custom_region,
                           read_csv, text)
from shell_helpers import log_messages, wait_for

LISTING = ("SELECT city_name, street_name, housenum, apartment_count, city_type_name, street_type_name, "
           "house_add_num_1, house_add_num_2, house_object_guid FROM gar_data_addr ")


@pytest.fixture(scope="module")
def region_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("listing") / "gar_77.sqlite"
    gen_region.generate(str(path), region="77", houses=400)
    return path


@pytest.fixture
def db(region_file):
    return RegionDB(region_file)


@pytest.fixture
def lst(make_vemora, region_file, db):
    inst = make_vemora(regions=[region_file], env={"MAX_PAGE_SIZE": "7"})
    inst.db = db
    return inst


_import_files = {}


def cells(db, where="", *args, version="3.17"):
    """The expected data rows of a listing without coordinates (the address cells as
    query_helpers.ImportFile works them out)."""
    path = db.con.execute("PRAGMA database_list").fetchone()[2]
    known = _import_files.setdefault(path, ImportFile(path))
    rows, same, incomplete = known.rows(where, *args)
    assert (same, incomplete) == (0, 0)
    out = []
    for city, street, house, apts in rows:
        out.append([city, street, house, "", "", apts] + ([""] * 6 if version == "3.19" else []))
    return out


def listing(inst, **params):
    return inst.api.get("/api/get_addr", params=params, timeout=60)


def test_listing_without_parameters_is_every_row_in_317(make_vemora, region_file, db):
    inst = make_vemora(regions=[region_file])  # MAX_PAGE_SIZE 1000; without paging it does not apply
    r = listing(inst)
    rows = read_csv(r)
    assert rows[0] == HEADER_317
    assert rows[1:] == cells(db)
    assert len(rows) == 401
    m = FILE_NAME.match(r.header("Content-Disposition"))
    assert m and m.group(1) == "3.17"
    # NULL and integer apartment counts: an empty cell and decimal text
    counts = {x[5] for x in rows[1:]}
    assert "" in counts and any(c.isdigit() for c in counts)


def test_whole_region_in_the_index_order_is_the_sorted_statements_bytes(make_vemora, region_file, db):
    # The generated file has no key or index for house_object_id: once the region's index is
    # ready, the whole-region listing and export read the rows by rowid in the index's order.
    inst = make_vemora(regions=[region_file])
    ready = re.compile(r"индекс региона 77: 400 домов")
    assert wait_for(lambda: any(ready.match(m) for m in log_messages(inst))), inst.log()
    whole = listing(inst, version="3.19")
    page = listing(inst, version="3.19", limit="1000")  # a page is always sorted by the statement
    assert whole.body == page.body
    assert len(read_csv(whole)) == 401
    export = inst.api.get("/api/export_addr_csv", timeout=60)
    assert read_csv(export)[1:] == [[x[0], x[1], x[2], x[5]] for x in cells(db)]


# A producer may give gar_data_addr columns named like the rowid (all the same value here),
# or store it without rowids: the listing reads the rowid under a name still free, or sorts.
_ADDR = ", ".join(f"{c} {t}".rstrip() for c, t in gen_region.COLUMNS["gar_data_addr"])


@pytest.mark.parametrize("sql", [
    ["ALTER TABLE gar_data_addr ADD COLUMN rowid INTEGER", "UPDATE gar_data_addr SET rowid = 1"],
    ["ALTER TABLE gar_data_addr ADD COLUMN Rowid", "ALTER TABLE gar_data_addr ADD COLUMN _ROWID_",
     "ALTER TABLE gar_data_addr ADD COLUMN oid", "UPDATE gar_data_addr SET rowid = 1, _rowid_ = 1, oid = 1"],
    ["ALTER TABLE gar_data_addr RENAME TO stored",
     f"CREATE TABLE gar_data_addr ({_ADDR}, rowid INTEGER, PRIMARY KEY (house_object_guid)) WITHOUT ROWID",
     "INSERT INTO gar_data_addr SELECT *, 1 FROM stored", "DROP TABLE stored"],
], ids=["rowid-column", "every-rowid-name-a-column", "without-rowid"])
def test_whole_region_lists_every_row_whatever_its_columns_are_called(make_vemora, tmp_path, sql):
    path = custom_region(tmp_path, "r", sql=sql)
    db = RegionDB(path)
    inst = make_vemora(regions=[path])
    ready = re.compile(r"индекс региона 77: 400 домов")
    assert wait_for(lambda: any(ready.match(m) for m in log_messages(inst))), inst.log()
    whole = listing(inst)
    assert whole.header("X-Row-Count") == "400"
    assert read_csv(whole)[1:] == cells(db)
    export = inst.api.get("/api/export_addr_csv", timeout=60)
    assert read_csv(export)[1:] == [[x[0], x[1], x[2], x[5]] for x in cells(db)]


def test_layout_319_and_exact_bytes(lst, db):
    street = db.street_id("Москва", "Ёлочная")
    r = listing(lst, version=" 3.19 ", street_level="8", street_object_id=street)
    assert FILE_NAME.match(r.header("Content-Disposition")).group(1) == "3.19"
    rows = read_csv(r)
    assert rows[0] == HEADER_319
    assert rows[1:] == cells(db, "WHERE street_object_id = ?", int(street), version="3.19")
    first = cells(db, "WHERE street_object_id = ?", int(street))[0]
    header = ";".join(HEADER_319) + "\n"
    line = f"Москва;Ёлочная;{first[2]};;;{first[5]};;;;;;\n"
    assert r.body.startswith(BOM + header.encode() + line.encode())


def test_quoting_of_semicolons_quotes_and_leading_blanks(lst, db):
    for name, cell, quoted in [("Садовая; участок 2", "Садовая; участок 2", '"Садовая; участок 2"'),
                               ('Совхоза "Победа"', 'Совхоза "Победа"', '"Совхоза ""Победа"""'),
                               (" Набережная", "Набережная", "Набережная")]:
        street = db.street_id("Москва", name)
        r = listing(lst, street_object_id=street)
        rows = read_csv(r)
        assert rows[1:] and all(x[1] == cell for x in rows[1:])
        assert f"\nМосква;{quoted};".encode() in r.body
    # a blank before the register's house number is not part of the house
    street = db.street_id("Москва", " Набережная")
    blank = db.one("SELECT housenum FROM gar_data_addr WHERE street_object_id = ? AND housenum LIKE ' %'",
                   int(street))
    r = listing(lst, street_object_id=street)
    assert f"\nМосква;Набережная;{blank.strip()};".encode() in r.body
    # a settlement name with quotes in the first column
    r = listing(lst, city_object_id=db.city_id('Совхоз "Заря"'), limit="1")
    assert r.body.split(b"\n")[1].startswith('"Совхоз ""Заря""";'.encode())


def test_empty_result_is_bom_and_header(lst):
    for params in ({"city_object_id": "999"}, {"house_object_guid": "nope", "version": "3.19"}):
        r = listing(lst, **params)
        want = HEADER_317 if "version" not in params else HEADER_319
        assert r.body == BOM + (";".join(want) + "\n").encode()


def test_single_house_by_guid(lst, db):
    guid = db.all("SELECT house_object_guid FROM gar_data_addr ORDER BY house_object_id LIMIT 1 OFFSET 77")[0][0]
    rows = read_csv(listing(lst, house_object_guid=guid))
    assert rows[1:] == cells(db, "WHERE house_object_guid = ?", guid)


@pytest.mark.parametrize("version", ["3.18", "3.17x", "3.1", "3.17.0", "3,19"])
def test_unsupported_version_is_400_without_csv(lst, version):
    r = listing(lst, version=version)
    assert (r.status, r.body) == (400, b'{"error":"Unsupported version"}\n')
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.header("Content-Disposition") is None


@pytest.mark.parametrize("params,start,count", [
    ({"offset": "2"}, 2, 7),            # offset alone pages with min(5000, MAX_PAGE_SIZE)
    ({"limit": "3"}, 0, 3),
    ({"limit": "3", "offset": "5"}, 5, 3),
    ({"limit": "0"}, 0, 1),
    ({"limit": "-4"}, 0, 1),
    ({"limit": "abc"}, 0, 7),           # not a number: 5000, still paging, held to MAX_PAGE_SIZE
    ({"limit": " 2 "}, 0, 2),
    ({"limit": "100"}, 0, 7),
    ({"limit": "2", "offset": "-5"}, 0, 2),
    ({"offset": "x"}, 0, 7),
    ({"limit": " ", "offset": ""}, 0, 400),  # blank values: no paging at all
    ({"offset": "398"}, 398, 2),
])
def test_limit_and_offset_forms(lst, db, params, start, count):
    rows = read_csv(listing(lst, **params))
    assert rows[1:] == cells(db)[start:start + count]


def test_coordinates_need_a_street(lst, fake, db):
    # with_coordinates without street_object_id: no column, no readiness check, no geocoding
    rows = read_csv(listing(lst, with_coordinates="1", city_object_id=db.city_id("Москва"), limit="3"))
    assert rows[0] == HEADER_317 and len(rows[1]) == 6
    assert fake.requests("yandex") == []


def geocode_query(row):
    city, street, house, _, ctype, stype, a1, a2, _ = [(v or "").strip() if isinstance(v, str) or v is None
                                                       else str(v) for v in row]
    parts = ["Россия"] + [p for p in (f"{ctype} {city}".strip(), f"{stype} {street}".strip()) if p]
    q = ", ".join(parts)
    if house:
        q += ", д. " + house + (", корп. " + a1 if a1 else "") + (", стр. " + a2 if a2 else "")
    return q


def test_coordinates_from_yandex_with_misses_and_failures(make_vemora, region_file, fake, db):
    fake.yandex_configure(api_key="K")
    street = db.street_id("Москва", "Ёлочная")
    rows = db.all(LISTING + "WHERE street_object_id = ? ORDER BY house_object_id", int(street))
    assert len(rows) >= 5
    want = []
    for i, row in enumerate(rows):
        q = geocode_query(row)
        if i == 1:
            fake.yandex_answer(q, status=500)            # a failure: empty cell, the export goes on
            want.append("")
        elif i == 2:
            want.append("")                              # unknown to the fake: nothing found
        elif i == 3:
            fake.yandex_answer(q, lat=55.7, lon=37.6, match="road")  # only the street: no house point
            want.append("")
        elif i == 4:
            fake.yandex_answer(q, pos="500 95")          # no point on the map
            want.append("")
        else:
            fake.yandex_answer(q, lat=55.75 + i / 1000, lon=-37.6 - i / 3)
            want.append(f"{55.75 + i / 1000:.7f},{-37.6 - i / 3:.7f}")
    inst = make_vemora(regions=[region_file], env={"YANDEX_GEOCODER_API_KEY": "K"})
    started = time.monotonic()
    r = listing(inst, with_coordinates=" Yes ", street_object_id=street, version="3.19")
    took = time.monotonic() - started
    got = read_csv(r)
    assert got[0] == HEADER_319 + ["Координаты (Центральная точка)"]
    assert [x[12] for x in got[1:]] == want
    assert [x[:12] for x in got[1:]] == cells(db, "WHERE street_object_id = ?", int(street), version="3.19")
    # one request per row in row order, and the 150 ms pause after every row, the last included
    assert [q.param("geocode") for q in fake.requests("yandex")] == [geocode_query(x) for x in rows]
    assert took >= 0.15 * len(rows)
    # a coordinate cell is never quoted
    assert f";{want[0]}\n".encode() in r.body


def test_coordinates_from_nominatim_317(make_vemora, region_file, fake, db):
    fake.nominatim_configure(answers={"*": [fake.house(59.9386, 30.3141)]})
    street = db.street_id("Москва", "Садовая; участок 2")
    inst = make_vemora(regions=[region_file],
                       env={"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0", "GEOCODER_FALLBACK_TO_YANDEX": "false"})
    rows = read_csv(listing(inst, with_coordinates="on", street_object_id=street))
    assert rows[0] == HEADER_317 + ["Координаты (центр)"]
    assert len(rows) > 2 and all(x[6] == "59.9386000,30.3141000" for x in rows[1:])
    assert len(fake.requests("nominatim")) == len(rows) - 1
    # a road-only match is no coordinate (asked afresh: the house points of the first listing are kept)
    fake.nominatim_configure(answers={"*": [fake.road(59.9, 30.3)]}, replace=True)
    rows = read_csv(listing(inst, with_coordinates="true", street_object_id=street, limit="2",
                            ignore_saved_coordinates="1"))
    assert [x[6] for x in rows[1:]] == ["", ""]


def test_coordinates_of_the_sandbox_geocoders_are_house_points(make_vemora, region_file, fake, db):
    """The region-mode stand-ins know the listing's form of an address: a house point where they
    found the house, an empty cell where they found only its street or nothing."""
    import gazetteer
    fake.yandex_configure(api_key="K")
    fake.geocoders_region([region_file], street_every=3)
    locate = gazetteer.load([region_file], street_every=3).locate
    inst = make_vemora(regions=[region_file], env={"YANDEX_GEOCODER_API_KEY": "K"})
    street = db.street_id("Москва", "Ёлочная")
    rows = db.all(LISTING + "WHERE street_object_id = ? ORDER BY house_object_id", int(street))
    answers = [locate(geocode_query(row)) for row in rows]
    want = ["%.7f,%.7f" % (a.lat, a.lon) if a and a.match == "house" else "" for a in answers]
    assert any(want) and {a.match if a else None for a in answers} >= {"house", "road"}, answers
    got = read_csv(listing(inst, with_coordinates="1", street_object_id=street))
    assert [x[6] for x in got[1:]] == want


@pytest.mark.parametrize("env,message", [
    ({}, "Геокодер Yandex: укажите ключ в «Параметры» или переменную окружения YANDEX_GEOCODER_API_KEY "
         "(либо в «Параметры» выберите геокодер OpenStreetMap)"),
    ({"GEOCODER_PROVIDER": "google"}, 'Геокодер не настроен: неизвестный GEOCODER_PROVIDER="google"'),
])
def test_geocoder_not_ready_is_503(make_vemora, region_file, fake, env, message):
    inst = make_vemora(regions=[region_file], env=env)
    r = listing(inst, with_coordinates="1", street_object_id="1", version="3.18")
    assert (r.status, r.json()) == (503, {"error": message})
    # without coordinates the same instance lists as usual
    assert listing(inst, street_object_id="1").status == 200


def test_listing_stops_geocoding_when_the_client_goes(make_vemora, region_file, fake, db):
    fake.nominatim_configure(answers={"*": [fake.house(55.7, 37.6)]})
    street = db.street_id("Москва", "Лесная")
    n = len(db.all("SELECT 1 FROM gar_data_addr WHERE street_object_id = ?", int(street)))
    assert n >= 15
    inst = make_vemora(regions=[region_file], env={"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0.4"})
    with socket.create_connection(("127.0.0.1", inst.port)) as s:
        s.sendall(f"GET /api/get_addr?with_coordinates=1&street_object_id={street} HTTP/1.1\r\n"
                  "Host: 127.0.0.1\r\n\r\n".encode())
        time.sleep(1.0)
    time.sleep(1.5)
    asked = len(fake.requests("nominatim"))
    assert asked <= 6, asked
    time.sleep(1.0)
    assert len(fake.requests("nominatim")) == asked
    assert "/api/get_addr" in inst.requests_log()


def test_simple_export(lst, db):
    r = lst.api.get("/api/export_addr_csv", params={"limit": "1", "version": "3.19", "house_object_guid": "x"})
    m = FILE_NAME.match(r.header("Content-Disposition"))
    assert m and m.group(1) is None          # no version in the name; limit and the rest are ignored
    rows = read_csv(r)
    assert rows[0] == HEADER_SIMPLE
    assert rows[1:] == [[x[0], x[1], x[2], x[5]] for x in cells(db)]
    street = db.street_id("Москва", "Садовая; участок 2")
    r = lst.api.get("/api/export_addr_csv", params={"street_object_id": street, "street_level": "8",
                                                    "region_code": "77", "city_object_id": db.city_id("Москва")})
    rows = read_csv(r)
    assert rows[1:] == [[x[0], x[1], x[2], x[5]] for x in cells(db, "WHERE street_object_id = ?", int(street))]
    assert '\nМосква;"Садовая; участок 2";'.encode() in r.body
    r = lst.api.get("/api/export_addr_csv", params={"street_level": "9"})
    assert r.body == BOM + (";".join(HEADER_SIMPLE) + "\n").encode()


def test_a_stalled_export_holds_the_database_no_longer_than_the_send_timeout(make_vemora, region_cache):
    inst = make_vemora(regions=[region_cache(houses=200_000), region_cache(code="40")],
                       env={"ACTIVE_REGION": "77", "VEMORA_SEND_TIMEOUT_SEC": "1"})
    with socket.socket() as stalled:
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", inst.port))
        stalled.sendall(b"GET /api/export_addr_csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert stalled.recv(100)
        # The client now reads nothing and keeps its socket open; a switch of the database and
        # the requests queued behind it are served all the same.
        assert inst.api.post("/api/database/activate", {"region_code": "40"}, timeout=60).status == 200
        assert inst.api.get("/api/settings", timeout=60).json()["active_region_code"] == "40"
        # The server gave the stalled client up: what it still holds ends without the final chunk.
        stalled.settimeout(60)
        rest = b""
        while chunk := stalled.recv(1 << 20):
            rest += chunk
        assert not rest.endswith(b"\r\n0\r\n\r\n")
