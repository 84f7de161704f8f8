"""The four search endpoints on generated region files."""

import socket
import time

import pytest

import gen_region
from query_helpers import RegionDB, custom_region
from shell_helpers import log_messages, wait_for

SEARCH_PATHS = ["/api/get_region", "/api/search_city", "/api/search_street", "/api/search_house",
                "/api/get_addr", "/api/export_addr_csv"]


@pytest.fixture(scope="module")
def region_file(tmp_path_factory):
    """Region 77 with three more regions, an ASCII-named settlement, 250 settlements and 250
    streets that all match one search, and one region stored as an integer code."""
    d = tmp_path_factory.mktemp("search")
    rows = {
        "gar_data_city": [dict(region_code="77", city_object_id=9000001, city_type_name="г",
                               city_name="Sunny Vale", hierarchy="adm")]
        + [dict(region_code="77", city_object_id=9100000 + i, city_type_name="д",
                city_name=f"Тестовка {i:03d}", hierarchy="adm") for i in range(250)],
        "gar_data_addr": [dict(region_code="77", city_object_id=9000001, city_name="Sunny Vale",
                               street_object_id=9200000 + i, street_type_name="ул",
                               street_name=f"Длинная {i:03d}", street_level=8,
                               house_object_id=9300000 + i, housenum="1")
                          for i in range(250)],
    }
    return custom_region(d, "r", rows=rows, extra_regions=("2", "10", "01"))


@pytest.fixture
def q(make_vemora, region_file):
    inst = make_vemora(regions=[region_file])
    inst.db = RegionDB(region_file)
    return inst


def get(inst, path, **params):
    r = inst.api.get(path, params=params)
    return r


def ok_json(inst, path, **params):
    r = get(inst, path, **params)
    assert r.status == 200, r
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert r.body.endswith(b"\n")
    return r.json()


def test_region_list_numeric_order_keys_and_text_values(q):
    r = get(q, "/api/get_region")
    assert r.status == 200
    regions = r.json()
    assert [x["regioncode"] for x in regions] == ["01", "2", "10", "77"]
    assert all(list(x) == ["name", "objectid", "regioncode", "typename"] for x in regions)
    # objectid is an INTEGER column and regioncode 77 is stored as an integer: both read as text
    moscow = regions[-1]
    assert moscow == {"name": "Москва", "objectid": str(q.db.one(
        "SELECT objectid FROM gar_data_region WHERE regioncode = 77")), "regioncode": "77", "typename": "г"}
    assert r.body.startswith(b'[{"name":"')


def test_region_list_of_an_empty_relation(make_vemora, tmp_path):
    path = custom_region(tmp_path, "empty", sql=["DELETE FROM gar_data_region"])
    inst = make_vemora(regions=[path])
    r = inst.api.get("/api/get_region")
    assert (r.status, r.body) == (200, b"[]\n")


@pytest.mark.parametrize("typed,found", [
    ("москва", ["Москва"]),             # lower case start: found through the capitalised pattern
    ("Москва", ["Москва"]),
    ("МОСКВА", []),                     # non-ASCII letters are compared as stored
    ("ёлк", ["Ёлкино"]),                # ё upper-cases to Ё
    ("ЁЛКИНО", []),
    ("лкино", ["Ёлкино"]),              # as typed, in the middle of the name
    ("горького", ["им. Максима Горького"]),
    ("им. Максима", ["им. Максима Горького"]),
    ("sunny", ["Sunny Vale"]),          # ASCII ignores case
    ("SUNNY VALE", ["Sunny Vale"]),
    ("sUnNy", ["Sunny Vale"]),
    ("М%ва", ["Москва"]),               # % and _ keep their LIKE meaning
    ("Ёлк_но", ["Ёлкино"]),
    ("Нет такого", []),
])
def test_city_search_letter_case(q, typed, found):
    got = ok_json(q, "/api/search_city", city_name=typed)
    assert sorted({x["city_name"] for x in got}) == found


def test_city_search_distinct_keys_and_region_filter(q):
    moscow = ok_json(q, "/api/search_city", city_name="Москва")
    # Москва has two rows in gar_data_city (adm and mun): DISTINCT gives one object
    assert moscow == [{"city_name": "Москва", "city_object_id": q.db.city_id("Москва"),
                       "city_type_name": "г", "region_code": "77"}]
    assert list(moscow[0]) == ["city_name", "city_object_id", "city_type_name", "region_code"]
    everywhere = ok_json(q, "/api/search_city", city_name="Ивановка")
    assert sorted((x["region_code"], x["city_type_name"]) for x in everywhere) == [
        ("01", "д"), ("10", "д"), ("2", "д"), ("77", "д"), ("77", "с")]
    assert len({x["city_object_id"] for x in everywhere}) == 5
    only77 = ok_json(q, "/api/search_city", city_name="Ивановка", region_code=" 77 ")
    assert sorted(x["city_type_name"] for x in only77) == ["д", "с"]
    assert [x["region_code"] for x in ok_json(q, "/api/search_city", city_name="Ивановка", region_code="2")] == ["2"]
    assert ok_json(q, "/api/search_city", city_name="Ивановка", region_code="7") == []


def test_city_search_at_most_200_in_name_order(q):
    got = ok_json(q, "/api/search_city", city_name="тестовка")
    assert [x["city_name"] for x in got] == [f"Тестовка {i:03d}" for i in range(200)]


@pytest.mark.parametrize("params", [{}, {"city_name": ""}, {"city_name": " \t "}, {"region_code": "77"}])
def test_city_search_without_name_is_empty(q, params):
    r = get(q, "/api/search_city", **params)
    assert (r.status, r.body) == (200, b"[]\n")


def test_street_search_level_8_only_and_distinct(q):
    moscow = q.db.city_id("Москва")
    got = ok_json(q, "/api/search_street", city_object_id=moscow, street_name="лес")
    # "мкр Лесной" (level 7) is left out; Лесная has many houses but comes once
    assert got == [{"street_name": "Лесная", "street_object_id": q.db.street_id("Москва", "Лесная"),
                    "street_type_name": "ул"}]
    assert list(got[0]) == ["street_name", "street_object_id", "street_type_name"]
    yo = ok_json(q, "/api/search_street", city_object_id=moscow, street_name="ёлоч", region_code="77")
    assert [x["street_name"] for x in yo] == ["Ёлочная"]
    blank = ok_json(q, "/api/search_street", city_object_id=moscow, street_name="набережная")
    assert [x["street_name"] for x in blank] == [" Набережная"]  # stored leading blank kept
    assert ok_json(q, "/api/search_street", city_object_id=moscow, street_name="лес", region_code="2") == []


def test_street_search_at_most_200_in_name_order(q):
    got = ok_json(q, "/api/search_street", city_object_id="9000001", street_name="длинная")
    assert [x["street_name"] for x in got] == [f"Длинная {i:03d}" for i in range(200)]


@pytest.mark.parametrize("params", [{"street_name": "лес"}, {"city_object_id": "1", "street_name": " "},
                                    {"city_object_id": "", "street_name": "лес"}])
def test_street_search_without_required_is_empty(q, params):
    r = get(q, "/api/search_street", **params)
    assert (r.status, r.body) == (200, b"[]\n")


def _house_key(x):
    # SQLite orders NULL (read as "") before every text
    return (x["housenum"], x["house_add_num_1"], x["house_add_num_2"])


def test_house_search_order_keys_and_nulls(q):
    city, street = q.db.city_id("Москва"), q.db.street_id("Москва", "Ленина")
    got = ok_json(q, "/api/search_house", city_object_id=city, street_object_id=street)
    want = q.db.all("SELECT house_object_id, house_object_guid, housenum, house_add_num_1, house_add_num_2 "
                    "FROM gar_data_erp WHERE street_object_id = ?", int(street))
    assert len(got) == len(want) > 3
    assert got == sorted(got, key=_house_key)
    assert all(list(x) == ["house_add_num_1", "house_add_num_2", "house_object_guid", "house_object_id",
                           "housenum"] for x in got)
    assert {x["house_object_id"] for x in got} == {str(w[0]) for w in want}
    nulls = {str(w[0]) for w in want if w[3] is None}
    assert nulls and all(x["house_add_num_1"] == "" for x in got if x["house_object_id"] in nulls)


def test_house_search_number_patterns(q):
    city, street = q.db.city_id("Москва"), q.db.street_id("Москва", " Набережная")
    blank = q.db.one("SELECT housenum FROM gar_data_erp WHERE street_object_id = ? AND housenum LIKE ' %'",
                     int(street))
    got = ok_json(q, "/api/search_house", city_object_id=city, street_object_id=street, house_num=blank)
    # the input is trimmed, the stored leading blank is matched by the surrounding "%"
    assert blank in [x["housenum"] for x in got]
    lettered = q.db.all("SELECT housenum FROM gar_data_erp WHERE housenum GLOB '*[А-Я]'")
    assert lettered
    num = lettered[0][0]
    row = q.db.all("SELECT city_object_id, street_object_id FROM gar_data_erp WHERE housenum = ?", num)[0]
    # typed in lower case, the letter is found through the upper-cased pattern
    found = ok_json(q, "/api/search_house", city_object_id=str(row[0]), street_object_id=str(row[1]),
                    house_num=num.lower())
    assert num in [x["housenum"] for x in found]


@pytest.mark.parametrize("params", [{"street_object_id": "1"}, {"city_object_id": "1"},
                                    {"city_object_id": " ", "street_object_id": "1", "house_num": "1"}])
def test_house_search_without_required_is_empty(q, params):
    r = get(q, "/api/search_house", **params)
    assert (r.status, r.body) == (200, b"[]\n")


@pytest.fixture(scope="module")
def long_street_file(tmp_path_factory):
    """A street of 5001 houses in gar_data_erp."""
    d = tmp_path_factory.mktemp("long")
    rows = {"gar_data_erp": [dict(region_code="77", city_object_id=9400000, street_object_id=9400001,
                                  house_object_id=9500000 + i, house_object_guid=f"g{i}",
                                  housenum=str(i)) for i in range(5001)]}
    return custom_region(d, "r", rows=rows)


@pytest.mark.parametrize("max_page,want", [("0", 1), ("-7", 1), ("3", 3), ("5000", 5000), ("20000", 5000)])
def test_house_search_page_size_is_clamped(make_vemora, long_street_file, max_page, want):
    inst = make_vemora(regions=[long_street_file], env={"MAX_PAGE_SIZE": max_page})
    r = inst.api.get("/api/search_house", params={"city_object_id": "9400000", "street_object_id": "9400001"})
    got = r.json()
    assert len(got) == want
    assert [x["housenum"] for x in got] == sorted(str(i) for i in range(5001))[:want]


def test_strict_table_is_searched_by_its_statement(make_vemora, tmp_path):
    """In a STRICT table an ANY column keeps a text a text: the street id bound as text
    finds the houses that hold it as text, not those holding the same number."""
    columns = ", ".join(f"{c} {'ANY' if c == 'street_object_id' else t}"
                        for c, t in gen_region.COLUMNS["gar_data_erp"])
    path = custom_region(tmp_path, "strict", sql=[
        "ALTER TABLE gar_data_erp RENAME TO stored", f"CREATE TABLE gar_data_erp ({columns}) STRICT",
        "INSERT INTO gar_data_erp SELECT * FROM stored", "DROP TABLE stored",
        "UPDATE gar_data_erp SET street_object_id = CAST(street_object_id AS TEXT) WHERE rowid % 2 = 0"])
    db = RegionDB(path)
    city, street = db.all("SELECT city_object_id, CAST(street_object_id AS TEXT) FROM gar_data_erp GROUP BY 1, 2 "
                          "HAVING count(DISTINCT typeof(street_object_id)) = 2 LIMIT 1")[0]
    inst = make_vemora(regions=[path])
    assert wait_for(lambda: any("не построен" in m and "STRICT" in m for m in log_messages(inst))), inst.log()
    got = ok_json(inst, "/api/search_house", city_object_id=str(city), street_object_id=street)
    want = db.all("SELECT house_object_guid FROM gar_data_erp WHERE city_object_id = ? AND street_object_id = ? "
                  "ORDER BY housenum, house_add_num_1, house_add_num_2", str(city), street)
    assert want and [x["house_object_guid"] for x in got] == [g for (g,) in want]
    # other houses of the street hold the id as a number: those the statement leaves out
    assert db.one("SELECT count(*) FROM gar_data_erp WHERE street_object_id = ?", int(street)) > 0


def test_no_database_is_503_before_anything_else(make_vemora):
    inst = make_vemora(regions=[])
    for path in SEARCH_PATHS:
        for params in ({}, {"city_name": " ", "city_object_id": "1", "street_object_id": "1", "version": "9"}):
            r = inst.api.get(path, params=params)
            assert (r.status, r.body) == (503, b'{"error":"database unavailable"}\n'), path
            assert r.header("Content-Type") == "application/json; charset=utf-8"


def test_missing_relation_is_500_with_the_database_text(make_vemora, tmp_path):
    path = custom_region(tmp_path, "broken", sql=["DROP TABLE gar_data_erp", "DROP TABLE gar_data_addr"])
    inst = make_vemora(regions=[path])
    r = inst.api.get("/api/search_house", params={"city_object_id": "1", "street_object_id": "2"})
    assert (r.status, r.json()) == (500, {"error": "no such table: gar_data_erp"})
    r = inst.api.get("/api/search_street", params={"city_object_id": "1", "street_name": "a"})
    assert (r.status, r.json()) == (500, {"error": "no such table: gar_data_addr"})
    # the statement runs before the version is looked at
    r = inst.api.get("/api/get_addr", params={"version": "3.18"})
    assert (r.status, r.json()) == (500, {"error": "no such table: gar_data_addr"})
    r = inst.api.get("/api/export_addr_csv")
    assert (r.status, r.json()) == (500, {"error": "no such table: gar_data_addr"})
    assert inst.api.get("/api/search_city", params={"city_name": "Москва"}).status == 200


def test_client_hanging_up_stops_its_statement(make_vemora, tmp_path):
    """gar_data_city as a view that takes minutes to scan: the search must end soon after
    its client has gone, which the request log line (with its duration) shows."""
    slow = ("CREATE VIEW gar_data_city AS SELECT * FROM gar_data_city_t WHERE "
            "(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000000000) "
            "SELECT count(*) FROM n) >= 0")
    path = custom_region(tmp_path, "slow", sql=["ALTER TABLE gar_data_city RENAME TO gar_data_city_t", slow])
    inst = make_vemora(regions=[path])
    with socket.create_connection(("127.0.0.1", inst.port)) as s:
        s.sendall(b"GET /api/search_city?city_name=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        time.sleep(0.5)
    hung_up = time.monotonic()
    while "/api/search_city" not in inst.requests_log():
        assert time.monotonic() - hung_up < 5, "the statement went on after the client left"
        time.sleep(0.05)
    # and the server answers the next request
    assert inst.api.get("/api/get_region").status == 200
