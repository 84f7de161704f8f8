"""The import files as an importer reads them: every export of a generated region compared byte
by byte with what the region file says it must hold (query_helpers.ImportFile), no two rows
alike for different GAR houses, and as many rows as the push writes for the same scope, less
the houses the answer says it left out."""

import pytest

from journal_helpers import start_instance
from query_helpers import (HEADER_317, HEADER_319, HEADER_SIMPLE, ImportFile, csv_bytes, custom_region, file_name,
                           read_csv)

# A house of "ул Ёлочная" listed a second time under another id and GUID (the two cannot be
# told apart), a house without a number, and a second "д Ивановка" in another district.
FIRST_ON = ("(SELECT house_object_id FROM {rel} WHERE street_object_id = (SELECT street_object_id FROM gar_data_addr "
            "WHERE street_name = '{street}' LIMIT 1) ORDER BY house_object_id LIMIT 1)")
EXTRA = [
    f"CREATE TEMP TABLE copy_{rel} AS SELECT * FROM {rel} WHERE house_object_id = "
    + FIRST_ON.format(rel=rel, street="Ёлочная") for rel in ("gar_data_addr", "gar_data_erp")
] + [
    f"UPDATE copy_{rel} SET house_object_id = 99999999, house_object_guid = 'twin-of-a-house'"
    for rel in ("gar_data_addr", "gar_data_erp")
] + [
    f"INSERT INTO {rel} SELECT * FROM copy_{rel}" for rel in ("gar_data_addr", "gar_data_erp")
] + [
    f"UPDATE {rel} SET housenum = '' WHERE house_object_id = " + FIRST_ON.format(rel=rel, street="Лесная")
    for rel in ("gar_data_addr", "gar_data_erp")
] + [
    "UPDATE gar_data_erp SET district_name = 'Тестовый р-н' WHERE city_object_id = (SELECT city_object_id "
    "FROM gar_data_addr WHERE city_name = 'им. Максима Горького' LIMIT 1)",
    "UPDATE gar_data_addr SET city_type_name = 'д', city_name = 'Ивановка' WHERE city_name = 'им. Максима Горького'",
]


@pytest.fixture(scope="module")
def region(tmp_path_factory):
    return custom_region(tmp_path_factory.mktemp("import"), "r", houses=2000, sql=EXTRA)


@pytest.fixture(scope="module")
def known(region):
    return ImportFile(region)


@pytest.fixture(scope="module")
def inst(fakes, region, tmp_path_factory):
    fakes.reset()
    fakes.nominatim_configure(answers={"*": [fakes.house(59.9386, 30.3141)]})
    inst = start_instance(tmp_path_factory.mktemp("import_files"), fakes, [region],
                          {"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0", "GEOCODER_FALLBACK_TO_YANDEX": "false"})
    yield inst
    inst.stop()


def name_part(cell):
    """A cell as a part of a file name: the characters a file name cannot hold become "_"."""
    return "".join("_" if c in '/\\:*?"<>|' else c for c in cell)


def pushed(inst, **scope):
    r = inst.api.get("/api/push_count", params={"region_code": "77", **scope})
    assert r.status == 200, r
    return r.json()["count"]


def check_file(inst, known, path, params, where, args, header, widen):
    """The answer is the expected bytes, names no two houses alike and holds the push's rows
    less those it says it left out. Returns (answer, rows, left out)."""
    r = inst.api.get(path, params=params, timeout=60)
    rows, same, incomplete = known.rows(where, *args)
    assert r.body == csv_bytes(header, [widen(x) for x in rows]), (path, params)
    got = read_csv(r)[1:]
    texts = [tuple(" ".join(c.lower().split()) for c in x[:3]) for x in got]
    assert len(set(texts)) == len(texts)
    left = (int(r.header("X-Rows-Left-Out-Same-Address")), int(r.header("X-Rows-Left-Out-Incomplete")))
    assert left == (same, incomplete)
    assert int(r.header("X-Row-Count")) == len(got)
    scope = {k: params[k] for k in ("city_object_id", "street_object_id") if k in params}
    assert len(got) + same + incomplete == pushed(inst, **scope)
    return r, got, left


LAYOUTS = [
    ("/api/get_addr", {"version": "3.17"}, HEADER_317, lambda x: [x[0], x[1], x[2], "", "", x[3]]),
    ("/api/get_addr", {"version": "3.19"}, HEADER_319, lambda x: [x[0], x[1], x[2], "", "", x[3]] + [""] * 6),
    ("/api/export_addr_csv", {}, HEADER_SIMPLE, lambda x: list(x)),
]


@pytest.mark.parametrize("path,extra,header,widen", LAYOUTS, ids=["3.17", "3.19", "simple"])
def test_region_and_every_settlement(inst, known, path, extra, header, widen):
    r, rows, left = check_file(inst, known, path, {"region_code": "77", **extra}, "", (), header, widen)
    # the twin house and its original are left out, and so is the house without a number
    assert left == (2, 1)
    assert "весь регион" in file_name(r)
    # the settlements named Ивановка by type word, and by district where that is shared too; the
    # two streets named Садовый of Москва by type word
    cities = {x[0] for x in rows}
    assert {"с Ивановка", "д Ивановка (Тестовый р-н)", "Москва"} <= cities
    assert len([c for c in cities if c.startswith("д Ивановка (") and c.endswith(" р-н)")]) == 2
    assert {x[1] for x in rows if x[0] == "Москва"} >= {"пер Садовый", "туп Садовый", "мкр Лесной", "Ленина"}
    # houses with корпус and строение
    assert any(" корп. " in x[2] for x in rows) and any(" стр. " in x[2] for x in rows)
    for city, name in known.db.all("SELECT DISTINCT city_object_id, city_name FROM gar_data_addr"):
        params = {"region_code": "77", "city_object_id": str(city), **extra}
        r, rows, _ = check_file(inst, known, path, params, "WHERE city_object_id = ?", (city,), header, widen)
        assert file_name(r).startswith("addresses_" + (extra.get("version", "") + "_").lstrip("_") +
                                       name_part(rows[0][0]) + "_"), file_name(r)


@pytest.mark.parametrize("city,street,cell", [
    ("Москва", "Садовый", "пер Садовый"),     # another street of Москва is "туп Садовый"
    ("Москва", "Лесной", "мкр Лесной"),       # a planning structure: its houses are in the settlement's file
    ("Москва", "Ёлочная", "Ёлочная"),         # holds the twin house
    ("Москва", "Ленина", "Ленина"),
])
def test_streets(inst, known, city, street, cell):
    sid = known.db.one("SELECT DISTINCT street_object_id FROM gar_data_addr WHERE city_name = ? AND street_name = ? "
                       "AND street_type_name = ?", city, street, cell.split()[0] if " " in cell else "ул")
    cid = known.db.city_id(city)
    for path, extra, header, widen in LAYOUTS:
        params = {"region_code": "77", "city_object_id": cid, "street_object_id": str(sid), **extra}
        r, rows, _ = check_file(inst, known, path, params, "WHERE street_object_id = ?", (sid,), header, widen)
        assert rows and {x[1] for x in rows} == {cell}
        assert file_name(r).startswith(f"addresses_{extra['version']}_{city}_{cell}_" if extra else
                                       f"addresses_{city}_{cell}_")


def test_with_coordinates_in_both_layouts(inst, known):
    sid = known.db.one("SELECT DISTINCT street_object_id FROM gar_data_addr WHERE street_name = 'Садовый' "
                       "AND street_type_name = 'пер'")
    point = "59.9386000,30.3141000"
    for version, header, coord in [("3.17", HEADER_317, "Координаты (центр)"),
                                   ("3.19", HEADER_319, "Координаты (Центральная точка)")]:
        widen = LAYOUTS[0 if version == "3.17" else 1][3]
        r, rows, _ = check_file(inst, known, "/api/get_addr",
                                {"street_object_id": str(sid), "version": version, "with_coordinates": "1"},
                                "WHERE street_object_id = ?", (sid,), header + [coord],
                                lambda x: widen(x) + [point])
        assert rows


def test_non_ascii_name_has_an_ascii_fallback(inst, known):
    r = inst.api.get("/api/get_addr", params={"city_object_id": known.db.city_id("Ёлкино")})
    disposition = r.header("Content-Disposition")
    assert disposition.isascii()
    assert disposition.startswith('attachment; filename="addresses_3.17_Elkino_')
    assert file_name(r).startswith("addresses_3.17_Ёлкино_")
