"""POST /api/push_to_erp and GET /api/cancel_erp against the UserSide stand-in: what lands in
the ERP, the pages of 1000 rows, cancellation before, during and between pages, the two
push modes, every error answer."""

import re
import sqlite3

import pytest

from erp_helpers import (CANCEL_KEY, ERP_KEY, Background, actions, calls, erp_rows, push, push_all, push_body,
                         street_of, wait_until, without_run)


def test_street_push_writes_the_houses_and_their_directory_objects(fake, make_vemora, region_cache):
    region = region_cache()
    city, street, count = street_of(region)
    inst = make_vemora(regions=[region])

    r = push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street), offset=0))
    assert r.status == 200
    assert without_run(r.json()) == {"finished": True, "processed_count": count,
                                     "stats": {"added": count, "details": [], "errors": 0, "exists": 0}}

    (province,) = fake.userside_objects("province")
    assert province["name"] == "Москва"  # "г Москва" normalised
    (street_obj,) = fake.userside_objects("street")
    assert street_obj["name"] == "Ленина"
    houses = fake.userside_objects("house")
    rows = erp_rows(region, "street_object_id = ?", (street,))
    assert sorted(h["comment"] for h in houses) == sorted(f"GAR house GUID: {r['house_object_guid']}" for r in rows)
    assert all(h["street_id"] == street_obj["id"] for h in houses)
    # One search and one creation per distinct directory object of the page.
    for kind in ("province", "district", "city", "street"):
        assert len(calls(fake, f"get_{kind}")) == 1, kind
        assert len(calls(fake, f"add_{kind}")) == 1, kind

    # A second run finds every house in the ERP.
    fake.clear_requests()
    again = push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street), offset=0)).json()
    assert again["stats"] == {"added": 0, "details": [], "errors": 0, "exists": count}
    assert len(calls(fake, "add_street")) == 0
    assert len(calls(fake, "get_house")) == count
    assert len(fake.userside_objects("house")) == count


def test_exactly_1000_rows_take_a_full_page_and_an_empty_one(fake, make_vemora, region_cache):
    region = region_cache(houses=1000)
    inst = make_vemora(regions=[region])
    first = push(inst, push_body(fake, offset=0))
    assert first.status == 200
    body = first.json()
    assert body["finished"] is False
    assert body["processed_count"] == 1000
    assert body["stats"]["added"] + body["stats"]["errors"] == 1000

    last = push(inst, push_body(fake, offset=1000))
    assert last.status == 200
    assert last.text == '{"finished":true,"processed_count":0,"stats":{"added":0,"errors":0,"exists":0}}\n'


def test_a_street_of_more_than_1000_rows_in_two_pages(fake, make_vemora, region_cache):
    region = region_cache(houses=55000)
    city, street, count = street_of(region)
    assert count > 1000
    inst = make_vemora(regions=[region])
    answers = push_all(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street)))
    assert [(a["finished"], a["processed_count"]) for a in answers] == [(False, 1000), (True, count - 1000)]
    assert sum(a["stats"]["added"] for a in answers) == count
    assert len(fake.userside_objects("house")) == count
    # Each page builds its own integrator: the street is looked up once per page.
    assert len(calls(fake, "get_street")) == 2
    assert len(calls(fake, "add_street")) == 1


def test_cancel_between_pages_and_the_clearing_at_offset_0(fake, make_vemora, region_cache):
    region = region_cache()
    city, street, count = street_of(region)
    inst = make_vemora(regions=[region])
    body = push_body(fake, city_object_id=str(city), street_object_id=str(street))

    r = inst.api.get("/api/cancel_erp", headers={"X-API-Key": f"  {CANCEL_KEY} "})
    assert (r.status, r.json()) == (200, {"cancelled": True, "status": "ok"})

    r = push(inst, dict(body, offset=1000), CANCEL_KEY)
    assert r.text == '{"cancelled":true,"finished":true,"stats":{"added":0,"errors":0,"exists":0}}\n'
    assert fake.requests("userside") == []

    # Without the header a run is never cancelled.
    r = push(inst, dict(body, offset=0))
    assert r.json()["stats"]["added"] == count

    # Offset 0 (and a negative one) clears the key's flag and runs.
    inst.api.get("/api/cancel_erp", headers={"X-API-Key": CANCEL_KEY})
    r = push(inst, dict(body, offset=-5), CANCEL_KEY)
    assert without_run(r.json()) == {"finished": True, "processed_count": count,
                                     "stats": {"added": 0, "details": [], "errors": 0, "exists": count}}
    r = push(inst, dict(body, offset=1000), CANCEL_KEY)
    assert r.json()["processed_count"] == 0


def test_cancel_during_a_page_stops_the_remaining_rows(fake, make_vemora, region_cache):
    region = region_cache(houses=1000)
    inst = make_vemora(regions=[region])
    fake.userside_latency(0.05, action="add_house")
    running = Background(push, inst, push_body(fake, offset=0), CANCEL_KEY)
    assert wait_until(lambda: len(calls(fake, "add_house")) >= 40)
    r = inst.api.get("/api/cancel_erp", headers={"X-API-Key": CANCEL_KEY})
    assert r.status == 200

    answer = running.result()
    assert answer.status == 200
    body = answer.json()
    assert body["cancelled"] is True and body["finished"] is True
    stats = body["stats"]
    assert set(stats) == {"added", "details", "errors", "exists"}
    # Every row that was pushed is counted, the ones that finished after the cancel included.
    sent = len(calls(fake, "add_house"))
    assert body["processed_count"] == stats["added"] + stats["errors"] + stats["exists"] == sent < 1000

    # No worker is left running once the page has been answered.
    assert not wait_until(lambda: len(calls(fake, "add_house")) > sent, timeout=0.5)

    # The next page of the run answers "cancelled" at once.
    r = push(inst, push_body(fake, offset=1000), CANCEL_KEY)
    assert r.json() == {"cancelled": True, "finished": True, "stats": {"added": 0, "errors": 0, "exists": 0}}


def test_cancel_needs_a_key(vemora):
    for headers in ({}, {"X-API-Key": " \t"}):
        r = vemora.api.get("/api/cancel_erp", headers=headers)
        assert (r.status, r.json()) == (400, {"error": "API key is required"})


def test_page_details_name_the_first_five_failures(fake, make_vemora, region_cache):
    region = region_cache()
    city, street, count = street_of(region)
    inst = make_vemora(regions=[region])
    # Seven refusals in other words each: no streak of one refusal that would end the run.
    for n in range(7):
        fake.userside_refuse("add_house", f"Номер {n} не принят")
    body = push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street), offset=0)).json()
    assert body["stats"]["errors"] == 7
    assert body["stats"]["added"] == count - 7
    assert len(body["stats"]["details"]) == 5
    assert all(re.fullmatch(r"Москва, Ленина .+: Error: Номер \d не принят", d) for d in body["stats"]["details"])


def test_nominatim_pushes_one_row_at_a_time_yandex_twenty(fake, make_vemora, region_cache):
    region = region_cache()
    city, street, count = street_of(region)
    assert count >= 3
    body = push_body(fake, city_object_id=str(city), street_object_id=str(street), with_coordinates=True, offset=0)

    osm = make_vemora(regions=[region], env={"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0",
                                             "GEOCODER_FALLBACK_TO_YANDEX": "false"})
    r = push(osm, body)
    assert r.json()["processed_count"] == count
    times = [c.time for c in calls(fake, "add_house")]
    assert len(times) == count
    assert all(b - a >= 0.45 for a, b in zip(times, times[1:])), "a 500 ms pause between rows"
    assert len(fake.requests("nominatim")) == count

    fake.reset()
    fake.userside_latency(0.3, action="add_house")
    yandex = make_vemora(regions=[region], env={"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"})
    push(yandex, body)
    times = sorted(c.time for c in calls(fake, "add_house"))
    assert sum(1 for t in times if t - times[0] < 0.25) >= 2, "rows pushed side by side"


def test_coordinates_written_are_house_points_only(fake, make_vemora, region_cache):
    """A push with coordinates against geocoders that find some houses, only the street or the
    settlement of others, a point off the map or nothing: the ERP receives the house points."""
    import gazetteer
    region = region_cache()
    fake.yandex_configure(api_key="yk")
    fake.geocoders_region([region], miss_every=6, street_every=4)
    locate = gazetteer.load([region], miss_every=6, street_every=4).locate
    houses = {h["house_object_id"]: h for h in gazetteer.region_houses(region)}
    found = {hid: locate(gazetteer.house_text(h)) for hid, h in houses.items()}
    scripted = [hid for hid, a in found.items() if a and a.match == "house"][:3]
    for hid, script in zip(scripted, [{"pos": "500 95"}, {"pos": "0 0"},
                                      {"lat": 56.5, "lon": 35.5, "match": "settlement"}]):
        fake.yandex_answer(gazetteer.house_text(houses[hid]), script)
        found[hid] = None
    want = {hid: "%s,%s" % (a.lat, a.lon) for hid, a in found.items() if a and a.match == "house"}
    assert {a.match if a else None for a in found.values()} == {"house", "road", None}

    inst = make_vemora(regions=[region], env={"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"})
    answers = push_all(inst, push_body(fake, with_coordinates=True))
    assert sum(a["stats"]["added"] for a in answers) == len(houses)
    building_of = {h["comment"].removeprefix("GAR house GUID: "): str(h["building_id"])
                   for h in fake.userside_objects("house")}
    guid_of = {r["house_object_id"]: r["house_object_guid"] for r in erp_rows(region)}
    written = {c.param("id"): c.param("coord") for c in calls(fake, "edit_building_coord")}
    assert written == {building_of[guid_of[hid]]: coord for hid, coord in want.items()}


@pytest.mark.parametrize("body, status, error", [
    ("", 400, "No JSON data"),
    ("{", 400, "No JSON data"),
    ("[]", 400, "No JSON data"),
    ({"erp_url": 5}, 400, "No JSON data"),
    ({"offset": "10"}, 400, "No JSON data"),
    ({"offset": 1.5}, 400, "No JSON data"),
    ({"with_coordinates": "yes"}, 400, "No JSON data"),
    ("null", 400, "ERP URL and Key required"),
    ({"erp_url": "  ", "erp_key": "k"}, 400, "ERP URL and Key required"),
    ({"erp_url": "http://erp/api", "erp_key": " \t"}, 400, "ERP URL and Key required"),
    ({"erp_url": "http://erp/api", "erp_key": "k", "with_coordinates": True}, 503,
     "Геокодер Yandex: укажите ключ в «Параметры» или переменную окружения YANDEX_GEOCODER_API_KEY "
     "(либо в «Параметры» выберите геокодер OpenStreetMap)"),
], ids=["empty", "broken", "array", "url-number", "offset-text", "offset-real", "flag-text", "null",
        "blank-url", "blank-key", "no-geocoder-key"])
def test_push_error_answers(vemora, body, status, error):
    r = vemora.api.post("/api/push_to_erp", body)
    assert (r.status, r.json()) == (status, {"error": error})
    assert r.header("Content-Type") == "application/json; charset=utf-8"


def test_push_without_a_database_and_with_a_broken_one(make_vemora, tmp_path):
    inst = make_vemora(dotenv="")
    r = inst.api.post("/api/push_to_erp", "not even json")
    assert (r.status, r.json()) == (503, {"error": "database unavailable"})

    broken = tmp_path / "broken" / "gar_77.sqlite"
    broken.parent.mkdir()
    con = sqlite3.connect(broken)
    con.execute("CREATE TABLE gar_data_region (objectid, name, typename, regioncode)")
    con.close()
    inst = make_vemora(regions=[broken])
    r = inst.api.post("/api/push_to_erp", {"erp_url": "http://erp/api", "erp_key": "k"})
    assert (r.status, r.json()) == (500, {"error": "Database error: no such table: gar_data_erp"})


def test_erp_key_never_reaches_the_log(fake, make_vemora, region_cache):
    region = region_cache()
    city, street, _ = street_of(region)
    inst = make_vemora(regions=[region])
    fake.userside_fault("add_house", "status", times=2, status=500)
    push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street), offset=0))
    push(inst, push_body(fake, erp_url="http://127.0.0.1:1/api", city_object_id=str(city),
                         street_object_id=str(street), offset=0))
    log = inst.log()
    assert "add_house fail params=map[city_id:" in log and ": HTTP 500" in log
    assert ("ERP connection error action=get_province: "
            "GET http://127.0.0.1:1/api?action=get_province&cat=address&key=xxxxx&limit=1000: connection refused") in log
    assert ERP_KEY not in log + inst.requests_log()
    assert "erp-secret" not in log
    assert actions(fake)  # the stand-in was really called


@pytest.mark.parametrize("erp, cause, most_calls", [
    ("wrong key", "ERP отклонил ключ API", 1),
    ("unreachable", "ERP недоступен: ", 0),
])
def test_an_erp_that_refuses_the_key_or_cannot_be_reached_ends_the_page_early(fake, make_vemora, region_cache,
                                                                              erp, cause, most_calls):
    region = region_cache()
    count = len(erp_rows(region))
    inst = make_vemora(regions=[region])
    body = push_body(fake, offset=0)
    if erp == "wrong key":
        fake.userside_configure(key="another")
    else:
        body["erp_url"] = "http://127.0.0.1:1/api"
    answer = push(inst, body, CANCEL_KEY).json()
    assert answer["finished"] is True and answer["erp_error"].startswith(cause)
    stats = answer["stats"]
    # Only the failures that made the stop and the rows under way with them (20 run at once) were
    # pushed, all of them failed: at most 4 finished before the fifth, whose row was one of the 20.
    assert answer["processed_count"] == stats["errors"] <= 4 + 20 < count
    assert stats["added"] == stats["exists"] == 0
    assert len(fake.requests("userside")) <= most_calls


def test_push_count_and_progress(fake, make_vemora, region_cache):
    region = region_cache(houses=1000)
    city, street, count = street_of(region)
    inst = make_vemora(regions=[region])
    rows = lambda where, args=(): len(erp_rows(region, where, args))  # noqa: E731
    for query, want in [({"region_code": "77"}, rows("1=1")),
                        ({"region_code": "77", "city_object_id": str(city)}, rows("city_object_id = ?", (city,))),
                        ({"region_code": "77", "city_object_id": str(city), "street_object_id": str(street)}, count)]:
        r = inst.api.get("/api/push_count", params=query)
        assert (r.status, r.json()) == (200, {"count": want})
    assert inst.api.get("/api/push_count").json() == {"error": "region_code is required"}

    assert inst.api.get("/api/push_progress", headers={"X-API-Key": CANCEL_KEY}).json() == {"running": False}
    fake.userside_latency(0.05, action="add_house")
    running = Background(push, inst, push_body(fake, offset=0), CANCEL_KEY)
    assert wait_until(lambda: len(calls(fake, "add_house")) >= 60)
    seen = inst.api.get("/api/push_progress", headers={"X-API-Key": CANCEL_KEY}).json()
    assert seen["running"] is True and 40 <= seen["processed_count"] == seen["stats"]["added"] < 1000
    assert running.result().json()["processed_count"] == 1000
    assert inst.api.get("/api/push_progress", headers={"X-API-Key": CANCEL_KEY}).json() == {"running": False}
