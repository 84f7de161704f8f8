"""POST /api/push_one_to_erp: the three ways to name the house, the answer with its result
kind and counters, coordinates on the building, and every error answer."""

import sqlite3

import pytest

from erp_helpers import erp_rows, push_body, push_one, without_run

GEOCODER_KEY_MISSING = ("Геокодер Yandex: укажите ключ в «Параметры» или переменную окружения "
                        "YANDEX_GEOCODER_API_KEY (либо в «Параметры» выберите геокодер OpenStreetMap)")


@pytest.fixture
def region(region_cache):
    return region_cache()


@pytest.fixture
def inst(make_vemora, region):
    return make_vemora(regions=[region])


def a_row(region, where="1=1"):
    return erp_rows(region, f"street_name IS NOT NULL AND planning_structure IS NULL AND {where}")[0]


def test_added_then_exists(fake, inst, region):
    row = a_row(region, "house_add_num_1 IS NOT NULL")
    body = push_body(fake, house_object_guid=f" {row['house_object_guid']} ")
    r = push_one(inst, body)
    assert r.status == 200
    assert without_run(r.json()) == {
        "address": f"{row['city_name']}, {row['street_name']} {row['housenum']}",
        "house_object_guid": row["house_object_guid"], "result_kind": "Added",
        "result_status": "Added", "stats": {"added": 1, "errors": 0, "exists": 0}, "status": "ok"}
    (house,) = fake.userside_objects("house")
    assert house["block"] == row["house_add_num_1"]
    assert house["number"] == row["housenum"]

    again = push_one(inst, body).json()
    assert (again["result_kind"], again["result_status"], again["stats"]) == (
        "Exists", "Exists", {"added": 0, "errors": 0, "exists": 1})
    (lookup,) = fake.userside_calls("get_house")
    assert lookup.param("street_id") == str(house["street_id"])


def test_the_guid_wins_then_the_id_then_the_numbers(fake, inst, region):
    rows = erp_rows(region, "street_name IS NOT NULL")
    by_guid, by_id = rows[0], rows[1]
    r = push_one(inst, push_body(fake, house_object_guid=by_guid["house_object_guid"],
                                 house_object_id=str(by_id["house_object_id"]))).json()
    assert r["house_object_guid"] == by_guid["house_object_guid"]

    r = push_one(inst, push_body(fake, house_object_id=str(by_id["house_object_id"]))).json()
    assert r["house_object_guid"] == by_id["house_object_guid"]

    row = a_row(region, "house_add_num_1 IS NULL AND house_add_num_2 IS NULL")
    numbers = dict(street_object_id=str(row["street_object_id"]), housenum=row["housenum"])
    r = push_one(inst, push_body(fake, city_object_id=str(row["city_object_id"]), **numbers)).json()
    assert r["house_object_guid"] == row["house_object_guid"]
    # An empty second number matches only a house without one; the city narrows the search.
    assert push_one(inst, push_body(fake, house_add_num_1="99", **numbers)).status == 404
    assert push_one(inst, push_body(fake, city_object_id="1", **numbers)).status == 404


def test_coordinates_point_and_polygon_on_the_building(fake, make_vemora, region):
    inst = make_vemora(regions=[region], env={"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"})
    rows = erp_rows(region, "street_name IS NOT NULL AND planning_structure IS NULL "
                            "AND house_add_num_1 IS NULL AND house_add_num_2 IS NULL")[:2]
    point = "55.7558,37.6173"
    polygon = ("55.755900000000004,37.6172,55.755900000000004,37.6174,55.7557,37.6174,55.7557,37.6172,"
               "55.755900000000004,37.6172")
    for row, with_polygon, want in ((rows[0], False, point), (rows[1], True, polygon)):
        parts = ["Россия"] + [row[k].strip() for k in ("province_name", "district_name", "city_name", "street_name")]
        query = ", ".join(parts) + f", д. {row['housenum'].strip()}"
        fake.yandex_answer(query, lat=55.7558, lon=37.6173)
        r = push_one(inst, push_body(fake, house_object_guid=row["house_object_guid"], with_coordinates=True,
                                     with_polygon=with_polygon))
        assert r.json()["result_status"] == "Added"
        (house,) = [h for h in fake.userside_objects("house") if row["house_object_guid"] in h["comment"]]
        assert house["coord"] == want


def test_geocoder_miss_still_creates_the_house(fake, make_vemora, region):
    inst = make_vemora(regions=[region], env={"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"})
    row = a_row(region)
    r = push_one(inst, push_body(fake, house_object_guid=row["house_object_guid"], with_coordinates=True))
    assert r.json()["result_status"] == "Added"
    assert len(fake.requests("yandex")) == 1
    assert fake.userside_calls("edit_building_coord") == []


def test_refusal_is_an_error_kind(fake, inst, region):
    fake.userside_refuse("add_house", "Access denied")
    row = a_row(region)
    r = push_one(inst, push_body(fake, house_object_guid=row["house_object_guid"]))
    assert r.status == 200
    body = r.json()
    assert (body["result_status"], body["result_kind"], body["stats"]) == (
        "Error: Access denied", "error", {"added": 0, "errors": 1, "exists": 0})


def test_a_row_without_a_house_number_is_skipped(fake, make_vemora, tmp_path, region_cache):
    path = tmp_path / "r" / "gar_77.sqlite"
    path.parent.mkdir()
    path.write_bytes(region_cache().read_bytes())
    con = sqlite3.connect(path)
    with con:
        guid = con.execute("SELECT house_object_guid FROM gar_data_erp LIMIT 1").fetchone()[0]
        con.execute("UPDATE gar_data_erp SET housenum = NULL WHERE house_object_guid = ?", (guid,))
    con.close()
    inst = make_vemora(regions=[path])
    body = push_one(inst, push_body(fake, house_object_guid=guid)).json()
    assert (body["result_status"], body["result_kind"], body["stats"]) == (
        "Skipped (empty city or house number)", "skipped", {"added": 0, "errors": 0, "exists": 0})
    assert fake.requests("userside") == []


@pytest.mark.parametrize("body, status, error", [
    ("", 400, "No JSON data"),
    ({"house_object_guid": 7}, 400, "No JSON data"),
    ({}, 400, "ERP URL and Key required"),
    ({"erp_url": "http://erp/api", "erp_key": " "}, 400, "ERP URL and Key required"),
    ({"erp_url": "http://erp/api", "erp_key": "k", "with_coordinates": True}, 503, GEOCODER_KEY_MISSING),
    ({"erp_url": "http://erp/api", "erp_key": "k", "house_object_guid": "x"}, 400, "region_code is required"),
    ({"erp_url": "http://erp/api", "erp_key": "k", "region_code": "77", "street_object_id": "5"}, 400,
     "specify house_object_guid, house_object_id, or street_object_id with housenum"),
    ({"erp_url": "http://erp/api", "erp_key": "k", "region_code": "77", "house_object_guid": "no-such"}, 404,
     "Address not found"),
    ({"erp_url": "http://erp/api", "erp_key": "k", "region_code": "78", "house_object_id": "1"}, 404,
     "Address not found"),
], ids=["empty", "guid-number", "nothing", "blank-key", "no-geocoder-key", "no-region", "no-housenum",
        "unknown-guid", "other-region"])
def test_push_one_error_answers(inst, body, status, error):
    r = inst.api.post("/api/push_one_to_erp", body)
    assert (r.status, r.json()) == (status, {"error": error})


def test_push_one_without_a_database_and_with_a_broken_one(make_vemora, tmp_path):
    inst = make_vemora(dotenv="")
    r = inst.api.post("/api/push_one_to_erp", "{")
    assert (r.status, r.json()) == (503, {"error": "database unavailable"})

    broken = tmp_path / "broken" / "gar_77.sqlite"
    broken.parent.mkdir()
    sqlite3.connect(broken).execute("CREATE TABLE t (x)").connection.close()
    inst = make_vemora(regions=[broken])
    r = inst.api.post("/api/push_one_to_erp", {"erp_url": "http://erp/api", "erp_key": "k", "region_code": "77",
                                               "house_object_id": "1"})
    assert (r.status, r.json()) == (500, {"error": "Database error: no such table: gar_data_erp"})
