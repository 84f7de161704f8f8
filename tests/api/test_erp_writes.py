"""Writes into the ERP land on the right object, or not at all: the UserSide stand-in's final
state after pushes of same-name streets of two types, houses that differ only by their строение,
a street named by a type word, a lookup that failed once, refusals that are no duplicate, refused
keys, a Stop and a client that hangs up, and a street longer than one ERP page."""

import json
import shutil
import socket
import sqlite3
import time

import pytest

from erp_helpers import (CANCEL_KEY, Background, calls, erp_rows, push, push_all, push_body, push_one,
                         wait_until)

YANDEX = {"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"}


def main_settlement_street(con, name):
    return con.execute("SELECT city_object_id, street_object_id FROM gar_data_addr WHERE street_name = ? "
                       "AND street_level = 8 LIMIT 1", (name,)).fetchone()


def rename_street(con, street_id, type_word, name):
    con.execute("UPDATE gar_data_addr SET street_type_name = ?, street_name = ? WHERE street_object_id = ?",
                (type_word, name, street_id))
    con.execute("UPDATE gar_data_erp SET street_name = ? WHERE street_object_id = ?", (name, street_id))


@pytest.fixture(scope="module")
def twins(region_cache, tmp_path_factory):
    """A region whose main settlement has "пер Садовый" and "туп Садовый", "ул Ленина" and
    "б-р Ленина", and "ул Набережная"."""
    path = tmp_path_factory.mktemp("twins") / "gar_77.sqlite"
    shutil.copy(region_cache(houses=600), path)
    con = sqlite3.connect(path)
    with con:
        city, lesnaya = main_settlement_street(con, "Лесная")
        _, elochnaya = main_settlement_street(con, "Ёлочная")
        rename_street(con, lesnaya, "туп", "Садовый")
        rename_street(con, elochnaya, "б-р", "Ленина")
    con.close()
    return path


def street_ids(region, name):
    con = sqlite3.connect(region)
    try:
        return [r[0] for r in con.execute("SELECT DISTINCT street_object_id FROM gar_data_addr WHERE street_name = ? "
                                          "AND city_object_id = (SELECT city_object_id FROM gar_data_addr "
                                          "WHERE street_name = 'Ленина' LIMIT 1)", (name,))]
    finally:
        con.close()


def houses_of(region, street_id):
    return len(erp_rows(region, "street_object_id = ?", (street_id,)))


def typed_by_hand(fake, street):
    """A street the operator typed into the ERP's Москва before vemora came; its id."""
    province = fake.userside_add("province", "Москва")["id"]
    district = fake.userside_add("district", "г.о. Москва", province_id=province)["id"]
    city = fake.userside_add("city", "Москва", province_id=province, district_id=district)["id"]
    return fake.userside_add("street", street, city_id=city)["id"]


def test_two_types_of_one_name_are_two_streets_and_a_hand_typed_name_is_kept(fake, make_vemora, twins):
    hand_typed = typed_by_hand(fake, "Ленина")
    inst = make_vemora(regions=[twins])

    pushed = {}
    for name in ("Садовый", "Ленина", " Набережная"):
        for street in street_ids(twins, name):
            push_all(inst, push_body(fake, street_object_id=str(street)))
            pushed[street] = houses_of(twins, street)

    streets = {s["name"]: s for s in fake.userside_objects("street")}
    assert set(streets) == {"Ленина", "б-р Ленина", "пер. Садовый", "туп. Садовый", "Набережная"}
    assert streets["Ленина"]["id"] == hand_typed
    houses = fake.userside_objects("house")
    count = {name: sum(1 for h in houses if h["street_id"] == s["id"]) for name, s in streets.items()}
    assert sum(count.values()) == sum(pushed.values()) == len(houses)
    assert all(n > 0 for n in count.values()), count


def test_a_bare_name_is_found_only_where_no_other_street_has_it(fake, make_vemora, twins):
    """"Садовый" typed by hand stands for neither of the settlement's two Садовый streets."""
    bare = typed_by_hand(fake, "Садовый")
    inst = make_vemora(regions=[twins])
    for street in street_ids(twins, "Садовый"):
        push_all(inst, push_body(fake, street_object_id=str(street)))
    names = sorted(s["name"] for s in fake.userside_objects("street"))
    assert names == ["Садовый", "пер. Садовый", "туп. Садовый"]
    assert all(h["street_id"] != bare for h in fake.userside_objects("house"))


def numbered_twins(region):
    """Two houses of one street that differ only by their строение: ("39", "1") and ("39", "2")."""
    rows = erp_rows(region, "street_name IS NOT NULL AND planning_structure IS NULL AND house_add_num_1 IS NULL "
                            "AND house_add_num_2 IN ('1', '2')")
    by_number = {}
    for r in rows:
        by_number.setdefault((r["street_object_id"], r["housenum"]), {})[r["house_add_num_2"]] = r
    return next(pair for pair in by_number.values() if len(pair) == 2)


def building_of(fake, row):
    (house,) = [h for h in fake.userside_objects("house") if row["house_object_guid"] in h["comment"]]
    return house


def test_coordinates_go_to_the_house_of_the_same_stroenie_and_an_existing_point_is_kept(fake, make_vemora,
                                                                                         region_cache):
    region = region_cache(houses=600)
    fake.yandex_configure(api_key="yk")
    fake.geocoders_region([region], miss_every=0)
    inst = make_vemora(regions=[region], env=YANDEX)
    pair = numbered_twins(region)
    street = pair["1"]["street_object_id"]
    push_all(inst, push_body(fake, street_object_id=str(street)))  # every house there, no points

    for n in ("2", "1"):
        r = push_one(inst, push_body(fake, house_object_guid=pair[n]["house_object_guid"], with_coordinates=True))
        assert r.json()["result_status"] == "Exists"
    first, second = building_of(fake, pair["1"]), building_of(fake, pair["2"])
    assert first["coord"] and second["coord"] and first["coord"] != second["coord"]

    # The ERP's point stays unless the operator asks to overwrite it.
    kept = second["coord"]
    r = push_one(inst, push_body(fake, house_object_guid=pair["2"]["house_object_guid"], with_coordinates=True))
    assert (r.json()["result_status"], r.json()["note"]) == ("Exists", "координаты не записаны: в ERP уже заданы")
    assert building_of(fake, pair["2"])["coord"] == kept
    before = len(calls(fake, "edit_building_coord"))
    r = push_one(inst, push_body(fake, house_object_guid=pair["2"]["house_object_guid"], with_coordinates=True,
                                 overwrite_coordinates=True))
    assert "note" not in r.json()
    assert len(calls(fake, "edit_building_coord")) == before + 1


def test_two_erp_houses_of_one_number_get_no_point(fake, make_vemora, region_cache):
    region = region_cache(houses=600)
    fake.yandex_configure(api_key="yk")
    fake.geocoders_region([region], miss_every=0)
    inst = make_vemora(regions=[region], env=YANDEX)
    row = erp_rows(region, "street_name IS NOT NULL AND planning_structure IS NULL AND house_add_num_1 IS NULL "
                           "AND house_add_num_2 IS NULL")[0]
    push_one(inst, push_body(fake, house_object_guid=row["house_object_guid"]))
    house = building_of(fake, row)
    fake.userside_add("house", city_id=house["city_id"], street_id=house["street_id"], number=house["number"])
    r = push_one(inst, push_body(fake, house_object_guid=row["house_object_guid"], with_coordinates=True)).json()
    assert r["result_status"] == "Exists"
    assert r["note"] == "координаты не записаны: в ERP 2 дома с этим номером, корпусом и строением"
    assert calls(fake, "edit_building_coord") == []


@pytest.mark.parametrize("action", ["get_province", "get_district", "get_city", "get_street", "get_house"])
def test_a_lookup_that_failed_once_creates_nothing(fake, make_vemora, region_cache, action):
    region = region_cache()
    row = erp_rows(region, "street_name IS NOT NULL AND planning_structure IS NULL")[0]
    street = row["street_object_id"]
    inst = make_vemora(regions=[region])
    push_all(inst, push_body(fake, street_object_id=str(street)))
    before = fake.userside_tree()
    fake.clear_requests()

    fake.userside_fault(action, "status", status=502)
    (page,) = push_all(inst, push_body(fake, street_object_id=str(street)))
    assert fake.userside_tree() == before
    assert [c.param("action") for c in fake.requests("userside") if c.param("action").startswith("add_")
            and c.param("action") != "add_house"] == []
    stats = page["stats"]
    assert stats["errors"] == 1 and stats["added"] == 0
    assert "ERP недоступен: ответ HTTP 502" in stats["details"][0]


def test_a_refusal_that_is_no_duplicate_is_an_error_and_a_streak_of_it_ends_the_run(fake, make_vemora, region_cache):
    region = region_cache()
    row = erp_rows(region, "street_name = 'Ленина'")[0]
    inst = make_vemora(regions=[region])
    fake.userside_refuse("add_house", "Street does not exist", times=None)
    (page,) = push_all(inst, push_body(fake, street_object_id=str(row["street_object_id"])))
    assert page["erp_error"] == "ERP отказывает в записи: «Street does not exist»"
    refused = len(calls(fake, "add_house"))
    assert page["stats"]["exists"] == 0 and page["stats"]["errors"] == refused == page["processed_count"]
    assert all(d.endswith(": Error: Street does not exist") for d in page["stats"]["details"])
    assert fake.userside_objects("house") == []


@pytest.mark.parametrize("answer", [
    {"Result": "Error", "ErrorText": "Wrong API key"},
    {"Result": "error", "error": "неверный ключ"},
    {"Result": "ERROR", "error": "Access denied"},
], ids=["ErrorText", "lower-case", "access-denied"])
def test_a_refused_key_in_any_form_ends_the_run_and_counts_what_the_erp_answered(fake, make_vemora, region_cache,
                                                                                answer):
    region = region_cache(houses=3000)
    inst = make_vemora(regions=[region])
    fake.fault("userside", "status", times=None, status=200, body_json=answer)
    r = push(inst, push_body(fake, offset=0), cancel_key=CANCEL_KEY).json()
    assert r["erp_error"] == "ERP отклонил ключ API"
    answered = len(fake.requests("userside"))
    assert answered <= 20
    assert r["processed_count"] == r["stats"]["errors"] == answered


def userside_calls_now(fake):
    return len(fake.requests("userside"))


def test_stop_reaches_every_worker_before_its_next_call(fake, make_vemora, region_cache):
    region = region_cache(houses=3000)
    inst = make_vemora(regions=[region])
    fake.userside_latency(0.05)
    running = Background(push, inst, push_body(fake, offset=0), CANCEL_KEY)
    assert wait_until(lambda: len(calls(fake, "add_house")) >= 40)
    inst.api.get("/api/cancel_erp", headers={"X-API-Key": CANCEL_KEY})
    at_stop = userside_calls_now(fake)
    answer = running.result().json()
    assert answer["cancelled"] is True
    # Only the calls already under way at the click (one per worker) arrive afterwards.
    assert userside_calls_now(fake) - at_stop <= 20
    pushed = answer["stats"]["added"] + answer["stats"]["exists"] + answer["stats"]["errors"]
    assert pushed == answer["processed_count"] == len(fake.userside_objects("house"))


def test_a_client_that_hangs_up_stops_its_page(fake, make_vemora, region_cache):
    region = region_cache(houses=3000)
    inst = make_vemora(regions=[region])
    fake.userside_latency(0.05)
    payload = json.dumps(push_body(fake, offset=0)).encode()
    s = socket.create_connection(("127.0.0.1", inst.port))
    s.sendall(b"POST /api/push_to_erp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: " + str(len(payload)).encode() + b"\r\n\r\n" + payload)
    assert wait_until(lambda: len(calls(fake, "add_house")) >= 40)
    s.close()
    at_hang_up = userside_calls_now(fake)
    time.sleep(2)
    assert userside_calls_now(fake) - at_hang_up <= 40  # the calls under way, and the probe's 20 ms
    assert len(fake.userside_objects("house")) < 1000


def test_an_existing_house_past_the_first_erp_page_is_found(fake, make_vemora, region_cache):
    region = region_cache(houses=60000)
    fake.yandex_configure(api_key="yk")
    inst = make_vemora(regions=[region], env=YANDEX)
    rows = erp_rows(region, "street_name = 'Ленина' AND house_add_num_1 IS NULL AND house_add_num_2 IS NULL")
    street = rows[0]["street_object_id"]
    assert len(erp_rows(region, "street_object_id = ?", (street,))) > 1000
    push_all(inst, push_body(fake, street_object_id=str(street)))
    last = max(rows, key=lambda r: r["house_object_id"])
    parts = ["Россия"] + [last[k].strip() for k in ("province_name", "district_name", "city_name", "street_name")]
    fake.yandex_answer(", ".join(parts) + f", д. {last['housenum'].strip()}", lat=55.7558, lon=37.6173)
    r = push_one(inst, push_body(fake, house_object_guid=last["house_object_guid"], with_coordinates=True)).json()
    assert r["result_status"] == "Exists"
    assert building_of(fake, last)["coord"] == "55.7558,37.6173"
    assert [c.param("offset") for c in calls(fake, "get_house")][-2:] == [None, "1000"]


def test_a_house_on_a_planning_structure_gets_no_street(fake, make_vemora, region_cache):
    region = region_cache()
    row = erp_rows(region, "street_name IS NULL AND planning_structure IS NOT NULL")[0]
    inst = make_vemora(regions=[region])
    assert push_one(inst, push_body(fake, house_object_guid=row["house_object_guid"])).json()["result_status"] == "Added"
    assert fake.userside_objects("street") == []
    (house,) = fake.userside_objects("house")
    assert house["street_id"] is None and house["area_id"] is not None
