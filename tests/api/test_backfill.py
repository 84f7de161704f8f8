"""POST /api/admin/backfill_erp_coords and GET /api/admin/backfill_progress against the UserSide,
Nominatim and Yandex stand-ins: the three walks, lists longer than a page (and an ERP that does
not page), the street lists and their merge, the per-house rules and counters, the geocoder
query, the write answers, the error answers, cancellation by the client going away, and the
live progress of running backfills."""

import json
import re
import socket
import time

import pytest

from erp_helpers import ERP_KEY, Background, wait_until, without_run

BACKFILL = "/api/admin/backfill_erp_coords"
PROGRESS = "/api/admin/backfill_progress"
POINT = "55.7,37.6"
CREDS_REQUIRED = "ERP URL and key required (erp_url/erp_key or .env ERP_URL/ERP_KEY)"
OSM = {"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0", "GEOCODER_FALLBACK_TO_YANDEX": "false"}
NOWHERE = "Нигде"  # a full name the Nominatim stand-in finds nothing for


@pytest.fixture
def bf(fake, make_vemora):
    """An instance without a region database, geocoding through Nominatim with no pauses."""
    fake.nominatim_configure(answers={"*": [fake.house(55.7, 37.6)], NOWHERE: []})
    return make_vemora(env=OSM)


def run(inst, fake, timeout=60, **body):
    body.setdefault("erp_url", fake.userside_url)
    body.setdefault("erp_key", ERP_KEY)
    return inst.api.post(BACKFILL, body, timeout=timeout)


def stats(**counts):
    out = {"houses_from_erp": 0, "ok": 0, "skip_has_coord": 0, "skip_no_subscribers": 0, "skip_no_addr": 0,
           "geo_err": 0, "geo_approx": 0, "edit_err": 0, "dedup": 0, "from_cache": 0, "dry_run": False}
    out.update(counts)
    return out


def messages(inst):
    """The log's messages without their date and time."""
    return [line[20:] for line in inst.log().splitlines()]


def calls(fake, action):
    """(the call's own parameters) of each recorded call of `action`."""
    skip = {"key", "cat", "action"}
    return [{k: v[0] for k, v in r.query.items() if k not in skip} for r in fake.userside_calls(action)]


def edits(fake):
    return [(c["id"], c["coord"]) for c in calls(fake, "edit_building_coord")]


def city(fake, name="г Тверь", **extra):
    p = fake.userside_add("province", "Тверская обл")["id"]
    return fake.userside_add("city", name, province_id=p, **extra)["id"]


def house(fake, c, number, **fields):
    return fake.userside_add("house", city_id=c, number=str(number), **fields)


def test_city_walk_counts_every_house_once_per_building(fake, bf):
    c = city(fake)
    lenina = fake.userside_add("street", "ул Ленина", city_id=c)["id"]
    mira = fake.userside_add("street", "ул Мира", city_id=c)["id"]
    a = house(fake, c, 1, street_id=lenina)
    b = house(fake, c, 2, street_id=lenina, coord="56.1,35.1")
    no_name = house(fake, c, 3, street_id=lenina, extra={"full_name": None})
    house(fake, c, 1, street_id=mira, full_name=NOWHERE)
    house(fake, c, 2, street_id=mira, extra={"building_id": None})
    f = house(fake, c, 9)  # no street: only in the city's own list
    house(fake, c, 3, street_id=mira, building_id=a["building_id"])  # shares a's building
    fake.userside_configure(key=ERP_KEY)

    r = run(bf, fake, city_id=f" {c} ")
    # 7 houses in the city's list, 3 in each street's merged lists; every street house was handled
    # in the city's list already, so the second sight of a building is a "dedup".
    want = stats(houses_from_erp=13, ok=2, skip_has_coord=1, skip_no_addr=1, geo_err=1, dedup=6)
    assert (r.status, without_run(r.json())) == (200, {"status": "ok", "stats": want})
    assert r.text == json.dumps({"run_id": 1, "stats": want, "status": "ok"}, separators=(",", ":")) + "\n"

    base = {"is_disable_hidden": "1", "limit": "1000"}
    assert calls(fake, "get_house") == [
        dict(base, city_id=str(c)),
        dict(base, street_id=str(lenina), city_id=str(c)),
        dict(base, city_id=str(c), name="ул Ленина", is_like="1"),
        dict(base, street_id=str(mira), city_id=str(c)),
        dict(base, city_id=str(c), name="ул Мира", is_like="1")]
    assert calls(fake, "get_street") == [dict(base, city_id=str(c))]
    assert not fake.userside_calls("get_city") and not fake.userside_calls("get_customers_id")
    assert edits(fake) == [(str(a["building_id"]), POINT), (str(f["building_id"]), POINT)]
    assert fake.userside_objects("house", id=a["id"])[0]["coordinates"] == [55.7, 37.6]
    assert len(fake.requests("nominatim")) == 3  # a, the house nowhere, f

    log = messages(bf)
    assert f"ok building_id={a['building_id']} {POINT}" in log
    assert f"skip building_id={no_name['building_id']}: empty full_name" in log
    assert any(m.startswith(f'geocode fail building_id=') and f'"{NOWHERE}": ' in m for m in log)
    assert log[-1] == ("backfill-erp-coords done: ok=2 skip_coord=1 skip_no_subs=0 skip_addr=1 geo_err=1 "
                       "geo_approx=0 edit_err=0 dedup=6 dry_run=false")
    assert ERP_KEY not in bf.log()
    assert b["building_id"] not in [int(i) for i, _ in edits(fake)]


def test_street_walk_merges_both_lists_and_sends_the_city(fake, bf):
    c = city(fake)
    lenina = fake.userside_add("street", "ул Ленина", city_id=c)["id"]
    other = fake.userside_add("street", "ул Ленина 2-я", city_id=c)["id"]
    a = house(fake, c, 1, street_id=lenina)
    b = house(fake, c, 2, street_id=lenina)
    house(fake, c, 7, street_id=other)
    # Listed under the city, attached to the street only through its "parent_ids".
    n = house(fake, c, 99, full_name="г Тверь, ул Ленина, д. 99", extra={"parent_ids": [c, lenina]})
    by_name = [{"id": b["id"], "building_id": b["building_id"], "parent_id": lenina, "full_name": "b"},
               {"id": n["id"], "building_id": n["building_id"], "parent_id": c, "parent_ids": [c, lenina],
                "full_name": "n", "coordinates": []},
               {"id": 1, "building_id": 2, "parent_id": other, "full_name": "other street"},
               {"parent_id": lenina, "full_name": "no key"}]
    fake.userside_fault("get_house", "status", params={"is_like": "1"}, status=200,
                        body_json={"Result": "OK", "data": by_name})

    r = run(bf, fake, street_id=str(lenina), city_id=str(c), limit=50)
    # a and b from the street's list, then n and the keyless house from the search by name
    assert without_run(r.json()) == {"status": "ok", "stats": stats(houses_from_erp=4, ok=3)}
    base = {"is_disable_hidden": "1", "limit": "50"}
    assert calls(fake, "get_street") == [{"is_disable_hidden": "1", "id": str(lenina)}]
    assert calls(fake, "get_house") == [dict(base, street_id=str(lenina), city_id=str(c)),
                                        dict(base, city_id=str(c), name="ул Ленина", is_like="1")]
    assert [int(i) for i, _ in edits(fake)] == [a["building_id"], b["building_id"], n["building_id"]]

    # Without the city: the street's list alone, asked without a city.
    fake.clear_requests()
    r = run(bf, fake, street_id=str(lenina))
    assert r.json()["stats"] == stats(houses_from_erp=2, skip_has_coord=2)
    assert calls(fake, "get_house") == [dict(base, limit="1000", street_id=str(lenina))]
    # An ERP that lists a street's houses only with the city has nothing for it then.
    fake.userside_configure(street_needs_city=True)
    assert run(bf, fake, street_id=str(lenina)).json()["stats"] == stats()


def not_paged(what, count=1000):
    return f"ERP не листает {what} дальше первых {count} записей: прочитаны только они"


LOG_WARNING = re.compile(r"^warning (get_\w+) map\[[^\]]*\]: (.*)$")


def logged_warnings(inst):
    """(call, text) of each warning line of the log: the log names the ERP call, the answer
    only says in words which list it was."""
    lines = [m for m in messages(inst) if m.startswith("warning ")]
    matched = [LOG_WARNING.match(m) for m in lines]
    assert all(matched), lines
    return [m.groups() for m in matched]


@pytest.mark.parametrize("paging", [True, False])
def test_all_cities_full_lists_are_paged_or_warned_of_in_order(fake, make_vemora, paging):
    c1 = city(fake)
    city(fake, "г Без номера", extra={"id": None})
    c2 = city(fake, "г Торжок")
    c3 = city(fake, "г Ржев")  # on the second page of cities
    streets = [fake.userside_add("street", f"ул {n}", city_id=c1)["id"] for n in ("Ленина", "Мира", "Садовая")]
    for number in range(3):
        house(fake, c1, number + 1, street_id=streets[0], coord=POINT)
    s2 = fake.userside_add("street", "ул Лесная", city_id=c2)["id"]
    house(fake, c2, 1, street_id=s2, coord=POINT)
    fake.userside_configure(key=ERP_KEY, paging=paging)
    # URL and key from the settings
    inst = make_vemora(env=dict(OSM, **fake.userside_env(ERP_KEY)))

    r = inst.api.post(BACKFILL, {"limit": 3, "erp_url": "  ", "dry_run": True})
    # Every list of 3 is asked on from offset 3; an ERP that answers the same 3 again is not
    # paging, and the list is taken as far as it went, with a warning.
    logged = [] if paging else [
        ("get_city", not_paged("список населённых пунктов", 3)),
        ("get_house", not_paged("список домов населённого пункта «г Тверь»", 3)),
        ("get_street", not_paged("список улиц населённого пункта «г Тверь»", 3)),
        ("get_house", not_paged("список домов улицы «ул Ленина» населённого пункта «г Тверь»", 3)),
        ("get_house", not_paged("список домов населённого пункта «г Тверь» по названию улицы «ул Ленина»", 3))]
    warnings = [w for _, w in logged]
    want = stats(houses_from_erp=8, skip_has_coord=4, dedup=4, dry_run=True)
    if warnings:
        want["warnings"] = warnings
    assert without_run(r.json()) == {"status": "ok", "stats": want}
    assert logged_warnings(inst) == logged
    log = messages(inst)
    assert log[-1].endswith("dedup=4 dry_run=true")
    first = {"is_disable_hidden": "1", "limit": "3"}
    assert calls(fake, "get_city") == [first, dict(first, offset="3")]
    walked = [c1, c2, c3] if paging else [c1, c2]
    assert [q.get("city_id") for q in calls(fake, "get_street") if "offset" not in q] == [str(c) for c in walked]
    assert {q["limit"] for q in calls(fake, "get_house") + calls(fake, "get_street")} == {"3"}


def long_street(fake, houses):
    """A city with one street of `houses` houses without coordinates; (city, street)."""
    c = city(fake)
    s = fake.userside_add("street", "ул Ленина", city_id=c)["id"]
    for n in range(houses):
        house(fake, c, n + 1, street_id=s)
    return c, s


@pytest.mark.parametrize("paging, read", [(True, 1935), (False, 1000)])
def test_a_street_longer_than_a_page_is_read_whole(fake, bf, paging, read):
    c, s = long_street(fake, 1935)
    fake.userside_configure(paging=paging)
    r = run(bf, fake, street_id=str(s), city_id=str(c))
    # The settlement is known here only by its id.
    logged = [] if paging else [
        ("get_house", not_paged(f"список домов улицы «ул Ленина» населённого пункта с id {c}")),
        ("get_house", not_paged(f"список домов населённого пункта с id {c} по названию улицы «ул Ленина»"))]
    warnings = [w for _, w in logged]
    want = stats(houses_from_erp=read, ok=read)
    if warnings:
        want["warnings"] = warnings
    assert without_run(r.json()) == {"status": "ok", "stats": want}
    assert logged_warnings(bf) == logged

    # Both house lists of the street, each asked for its second page.
    by_street = {"is_disable_hidden": "1", "limit": "1000", "street_id": str(s), "city_id": str(c)}
    by_name = {"is_disable_hidden": "1", "limit": "1000", "city_id": str(c), "name": "ул Ленина", "is_like": "1"}
    assert calls(fake, "get_house") == [by_street, dict(by_street, offset="1000"),
                                        by_name, dict(by_name, offset="1000")]
    assert len(edits(fake)) == read
    written = [h["number"] for h in fake.userside_tree()["house"] if h["coordinates"]]
    assert written == [str(n + 1) for n in range(read)]

    # A second run finds every house it wrote, and writes none again.
    again = run(bf, fake, street_id=str(s), city_id=str(c), dry_run=True)
    assert again.json()["stats"]["skip_has_coord"] == read


@pytest.mark.parametrize("limit", [None, 0, -5])
def test_limit_below_one_is_sent_as_1000(fake, bf, limit):
    c = city(fake)
    s = fake.userside_add("street", "ул Ленина", city_id=c)["id"]
    house(fake, c, 1, street_id=s, coord=POINT)
    body = {} if limit is None else {"limit": limit}
    assert run(bf, fake, **body).json()["status"] == "ok"
    sent = calls(fake, "get_city") + calls(fake, "get_street") + calls(fake, "get_house")
    assert len(sent) == 5 and {q["limit"] for q in sent} == {"1000"}


@pytest.mark.parametrize("with_polygon", [False, True])
def test_coordinates_rule(fake, bf, with_polygon):
    c = city(fake)
    cases = {  # coordinates: (skipped without polygon, skipped with polygon)
        "empty": ([], False, False),
        "point": ([55.1, 37.1], True, False),
        "ring": ([[55.1, 37.1]], True, True),
        "short": ([[55.1]], True, False),
        # a form this reader does not know is kept, never overwritten
        "text": ("55.1,37.1", True, True),
        "short text": ("55,37", True, True),
        "blank text": (" ", False, False),
    }
    ids = {name: house(fake, c, i + 1, coordinates=coords)["building_id"]
           for i, (name, (coords, _, _)) in enumerate(cases.items())}
    r = run(bf, fake, city_id=str(c), with_polygon=with_polygon)
    skipped = {name for name, (_, plain, polygon) in cases.items() if (polygon if with_polygon else plain)}
    assert r.json()["stats"] == stats(houses_from_erp=len(cases), skip_has_coord=len(skipped),
                                      ok=len(cases) - len(skipped))
    written = dict(edits(fake))
    assert set(written) == {str(ids[n]) for n in cases if n not in skipped}
    for coord in written.values():
        numbers = coord.split(",")
        if with_polygon:  # a closed square of five points around the point
            assert len(numbers) == 10 and numbers[:2] == numbers[-2:]
        else:
            assert coord == POINT


@pytest.mark.parametrize("shape", ["array", "object"])
def test_subscribers_only_asks_by_house_then_building(fake, bf, shape):
    c = city(fake)
    by_house = house(fake, c, 1, customers=2)
    by_building = house(fake, c, 2)
    fake.userside_customers(by_building["building_id"], 1)
    nobody = house(fake, c, 3)
    fake.userside_configure(shapes={"get_customers_id": shape})
    r = run(bf, fake, city_id=str(c), with_subscribers_only=True)
    assert r.json()["stats"] == stats(houses_from_erp=3, ok=2, skip_no_subscribers=1)
    assert [(q["house_id"], q["limit"]) for q in calls(fake, "get_customers_id")] == [
        (str(by_house["id"]), "1"), (str(by_building["id"]), "1"), (str(by_building["building_id"]), "1"),
        (str(nobody["id"]), "1"), (str(nobody["building_id"]), "1")]
    assert all(r.param("cat") == "customer" for r in fake.userside_calls("get_customers_id"))
    assert str(nobody["building_id"]) not in dict(edits(fake))


def test_dry_run_writes_nothing(fake, bf):
    c = city(fake)
    h = house(fake, c, 5)
    r = run(bf, fake, city_id=str(c), dry_run=True)
    assert r.json()["stats"] == stats(houses_from_erp=1, dry_run=True)
    assert edits(fake) == [] and len(fake.requests("nominatim")) == 1
    assert f'dry-run building_id={h["building_id"]} {POINT} ← "Тверская обл, г Тверь, д. 5"' in messages(bf)


@pytest.mark.parametrize("fault, ok, logged", [
    (dict(kind="status", status=200, body_json={"Result": "OK", "error": None}), True, None),
    (dict(kind="status", status=200, body_json={"Result": "OK", "error": " NULL "}), True, None),
    (dict(kind="status", status=200, body_json={"Result": "ERROR", "error": "Building is locked"}), False,
     ": Building is locked"),
    (dict(kind="status", status=200, body_json={"Result": "ERROR", "ErrorText": "Building is locked"}), False,
     ": Building is locked"),
    (dict(kind="status", status=200, body_json={"Result": "ERROR"}), False, ': Result "ERROR"'),
    (dict(kind="status", status=200, body_json=[]), False, ': answer is not a JSON object: "[]"'),
    (dict(kind="status", status=200, body=""), False, ': answer is not a JSON object: ""'),
    (dict(kind="status", status=200, body="<html><form>Вход</form></html>"), False,
     ': answer is not a JSON object: "<html><form>Вход</form></html>"'),
    (dict(kind="status", status=500, body_json={"error": None, "code": 1000000}), False, ": HTTP 500"),
    (dict(kind="status", status=502, body="<html>"), False, ': HTTP 502: "<html>"'),
    (dict(kind="drop"), False, ": "),
], ids=["null", "NULL", "error", "ErrorText", "Result", "list", "empty", "login-page", "500", "html", "drop"])
def test_write_answers(fake, bf, fault, ok, logged):
    c = city(fake)
    h = house(fake, c, 5)
    house(fake, c, 6)
    kind = fault.pop("kind")
    # Every time: the client may retry a request whose reused connection was dropped.
    fake.userside_fault("edit_building_coord", kind, times=None, params={"id": str(h["building_id"])}, **fault)
    r = run(bf, fake, city_id=str(c))
    assert r.json()["stats"] == stats(houses_from_erp=2, ok=2 if ok else 1, edit_err=0 if ok else 1)
    if logged:
        line = f"edit_building_coord fail building_id={h['building_id']}{logged}"
        assert any(m.startswith(line) for m in messages(bf)), messages(bf)


def test_only_whole_number_ids_are_written_and_exactly_as_the_erp_wrote_them(fake, bf):
    c = city(fake)
    forged = "12\n2026/01/01 00:00:00 ok building_id=1"
    for n, value in enumerate([forged, True, [1, 2], 1.5]):
        house(fake, c, n + 1, extra={"building_id": value})
    house(fake, c, 9, extra={"building_id": 9007199254740993})
    run(bf, fake, city_id=str(c))
    assert [building for building, _ in edits(fake)] == ["9007199254740993"]
    log = messages(bf)
    assert 'skip house: building_id="12\\n2026/01/01 00:00:00 ok building_id=1" is not an ERP id' in log
    for shown in ['"true"', '"[1,2]"', '"1.5"']:
        assert f"skip house: building_id={shown} is not an ERP id" in log
    assert not any(line.startswith("2026/01/01 00:00:00 ok") for line in bf.log().splitlines())


def test_geocoder_query(fake, make_vemora):
    fake.yandex_configure(api_key="yk", answers={"*": {"lat": 55.7, "lon": 37.6}})
    inst = make_vemora(env={"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"})
    c = city(fake)
    house(fake, c, 1, full_name=", г Тверь, ул Ленина, д. 1,")
    # The blank prefix makes the first run's query again: its answer is the one kept then.
    for prefix, kept in [(None, 0), ("   ", 1), (" Беларусь ", 0)]:
        body = {"city_id": str(c), "dry_run": True}
        if prefix is not None:
            body["geocode_country_prefix"] = prefix
        assert run(inst, fake, **body).json()["stats"] == stats(houses_from_erp=1, dry_run=True, from_cache=kept)
    assert [r.param("geocode") for r in fake.requests("yandex")] == [
        "Россия,  г Тверь, ул Ленина, д. 1", "Беларусь,  г Тверь, ул Ленина, д. 1"]


# What the Yandex stand-in answers for each house of the mix: a script, and whether the point is
# written (without, with GEOCODER_ACCEPT_STREET_LEVEL), else the counter and the log's message.
MIX = {
    "house": ({"lat": 56.1, "lon": 35.1}, True, True, ""),
    "unstated level": ({"lat": 56.2, "lon": 35.2, "match": "unstated"}, True, True, ""),
    "street": ({"lat": 56.3, "lon": 35.3, "match": "road"}, False, True, "найдена только улица"),
    "near": ({"lat": 56.4, "lon": 35.4, "precision": "near"}, False, True, "найден только соседний дом"),
    "settlement": ({"lat": 56.5, "lon": 35.5, "match": "settlement"}, False, False,
                   "найден только населённый пункт"),
    "out of range": ({"pos": "500 95"}, False, False, "Точка вне допустимых пределов: широта 95, долгота 500"),
    "huge": ({"pos": "1e308 1e308"}, False, False,
             "Точка вне допустимых пределов: широта 1e+308, долгота 1e+308"),
    "tiny": ({"pos": "1e-320 4.9e-324"}, False, False, "Нулевая точка (0, 0) в ответе"),
    "zero": ({"pos": "-0 -0"}, False, False, "Нулевая точка (0, 0) в ответе"),
    "unknown": ({"features": []}, False, False, "Не найдено"),
}


@pytest.mark.parametrize("accept_street_level", [False, True])
def test_only_house_points_reach_the_erp(fake, make_vemora, accept_street_level):
    fake.yandex_configure(api_key="yk")
    c = city(fake)
    buildings = {}
    for number, (name, (script, *_)) in enumerate(MIX.items(), 1):
        full_name = f"г Тверь, ул Ленина, д. {number}"
        fake.yandex_answer("Россия, " + full_name, script)
        buildings[name] = str(house(fake, c, number, full_name=full_name)["building_id"])
    kept = house(fake, c, 99, full_name="г Тверь, ул Ленина, д. 99", coordinates="55,37")
    flag = "true" if accept_street_level else "false"
    inst = make_vemora(env={"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"},
                       dotenv=f"GEOCODER_ACCEPT_STREET_LEVEL={flag}\n")

    written = {name for name, (_, plain, accepting, _) in MIX.items() if (accepting if accept_street_level else plain)}
    approximate = {name for name, (_, _, _, message) in MIX.items()
                   if message.startswith("найден") and name not in written}
    r = run(inst, fake, city_id=str(c))
    assert r.json()["stats"] == stats(houses_from_erp=len(MIX) + 1, ok=len(written), skip_has_coord=1,
                                      geo_approx=len(approximate),
                                      geo_err=len(MIX) - len(written) - len(approximate))
    # The ERP received the house points only, as plain decimals; the text it had stays.
    want = {buildings[name]: "%s,%s" % (MIX[name][0]["lat"], MIX[name][0]["lon"]) for name in written}
    assert dict(edits(fake)) == want
    assert fake.userside_objects("house", id=kept["id"])[0]["coordinates"] == "55,37"

    log = messages(inst)
    for name, (_, _, _, message) in MIX.items():
        if name in written:
            continue
        verb = "approximate" if name in approximate else "fail"
        line = f'geocode {verb} building_id={buildings[name]} "г Тверь, ул Ленина, д. '
        assert any(m.startswith(line) and m.endswith(": " + message) for m in log), (name, log)
    assert f"geo_approx={len(approximate)} " in log[-1]


YANDEX_NOT_READY = ("Геокодер Yandex: укажите ключ в «Параметры» или переменную окружения "
                    "YANDEX_GEOCODER_API_KEY (либо в «Параметры» выберите геокодер OpenStreetMap)")


@pytest.mark.parametrize("env, body, error", [
    (OSM, "", "invalid json"),
    (OSM, "{", "invalid json"),
    (OSM, "[]", "invalid json"),
    (OSM, {"limit": "5"}, "invalid json"),
    (OSM, {"sleep_ms": 1.5}, "invalid json"),
    (OSM, {"sleep_ms": 60001}, "sleep_ms must be at most 60000"),
    (OSM, {"sleep_ms": 9223372036854775807}, "sleep_ms must be at most 60000"),
    (OSM, {"dry_run": "true"}, "invalid json"),
    (OSM, {}, CREDS_REQUIRED),
    (OSM, {"erp_url": "URL", "erp_key": " "}, CREDS_REQUIRED),
    ({}, {"erp_url": "URL", "erp_key": "k"}, YANDEX_NOT_READY),
    ({"GEOCODER_PROVIDER": "google"}, {"erp_url": "URL", "erp_key": "k"},
     'Геокодер не настроен: неизвестный GEOCODER_PROVIDER="google"'),
])
def test_error_answers_call_nothing(fake, make_vemora, env, body, error):
    inst = make_vemora(env=env, dotenv="")
    if isinstance(body, dict) and body.get("erp_url") == "URL":
        body["erp_url"] = fake.userside_url
    r = inst.api.post(BACKFILL, body)
    assert (r.status, r.json()) == (400, {"error": error})
    assert fake.requests() == []
    assert inst.api.get(PROGRESS).json() == {"runs": []}


def post_raw(inst, body):
    """Sends the backfill request on a socket of its own and returns the socket."""
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", inst.port), timeout=30)
    s.sendall(f"POST {BACKFILL} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
    return s


def hang_up_and_read(s):
    """Closes the sending side, as a client that goes away does, and reads what still comes."""
    s.shutdown(socket.SHUT_WR)
    raw = b""
    while chunk := s.recv(65536):
        raw += chunk
    s.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return json.loads(body)


def test_client_that_goes_away_stops_the_walk(fake, bf):
    c = city(fake)
    for n in range(40):
        house(fake, c, n + 1)
    # The client goes while a write is on its way: the ERP does it all the same.
    fake.userside_latency(0.3, "edit_building_coord")
    s = post_raw(bf, {"erp_url": fake.userside_url, "erp_key": ERP_KEY, "city_id": str(c)})
    assert wait_until(lambda: len(fake.userside_calls("edit_building_coord")) >= 3)
    answer = hang_up_and_read(s)
    assert answer["status"] == "cancelled" and answer["message"] == "context canceled"
    done = answer["stats"]
    assert done["houses_from_erp"] == 40 and 3 <= done["ok"] < 40 and done["edit_err"] == 0, done
    asked = len(fake.requests())
    time.sleep(0.5)
    assert len(fake.requests()) == asked
    # The count is the ERP's: every write sent was waited for and counted.
    assert [r.status for r in fake.userside_calls("edit_building_coord")] == [200] * done["ok"]
    assert len([h for h in fake.userside_tree()["house"] if h["coordinates"]]) == done["ok"]
    assert not any(m.startswith("backfill-erp-coords done") for m in messages(bf))
    assert bf.api.get(PROGRESS).json() == {"runs": []}


def test_a_pause_shows_no_house_and_ends_when_the_client_goes(fake, bf):
    c = city(fake)
    house(fake, c, 1)
    house(fake, c, 2)
    s = post_raw(bf, {"erp_url": fake.userside_url, "erp_key": ERP_KEY, "city_id": str(c), "sleep_ms": 60000})
    assert wait_until(lambda: fake.userside_calls("edit_building_coord"))
    time.sleep(0.3)  # the first house is written and counted: the run is in its pause
    (run_info,) = bf.api.get(PROGRESS).json()["runs"]
    assert run_info["current"] is None and run_info["stats"]["ok"] == 1
    started = time.monotonic()
    answer = hang_up_and_read(s)
    assert time.monotonic() - started < 2
    assert answer["status"] == "cancelled" and answer["stats"]["ok"] == 1
    assert bf.api.get(PROGRESS).json() == {"runs": []}


def test_erp_call_in_flight_ends_when_the_client_goes(fake, bf):
    c = city(fake)
    fake.userside_latency(30, "get_house")
    s = post_raw(bf, {"erp_url": fake.userside_url, "erp_key": ERP_KEY, "city_id": str(c)})
    assert wait_until(lambda: fake.userside_calls("get_house"))
    started = time.monotonic()
    answer = hang_up_and_read(s)
    assert time.monotonic() - started < 10
    assert without_run(answer) == {"message": "context canceled", "stats": stats(), "status": "cancelled"}
    assert [r.param("action") for r in fake.requests("userside")] == ["get_house"]


STARTED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def test_progress_lists_running_backfills_until_they_end(fake, bf):
    assert bf.api.get(PROGRESS).json() == {"runs": []}
    c = city(fake)
    s = fake.userside_add("street", "ул Ленина", city_id=c)["id"]
    first = [house(fake, c, n + 1) for n in range(4)] + [house(fake, c, 10, street_id=s)]
    fake.userside_latency(0.4, "edit_building_coord")
    fake.userside_latency(1.0, "get_street")
    city_run = Background(run, bf, fake, city_id=str(c))

    def runs():
        return bf.api.get(PROGRESS).json()["runs"]

    assert wait_until(lambda: runs() and runs()[0]["current"] is not None)
    text = bf.api.get(PROGRESS).text
    assert ERP_KEY not in text and fake.userside_url not in text
    (one,) = runs()
    assert STARTED_AT.match(one.pop("started_at"))
    assert one["stats"]["houses_from_erp"] == 5 and "warnings" not in one["stats"]
    one.pop("stats")
    assert one["current"]["building_id"] in {str(h["building_id"]) for h in first}
    assert one["current"]["full_name"].startswith("Тверская обл, г Тверь, ")
    one.pop("current")
    assert one == {"id": 1, "mode": "city", "city_id": str(c), "street_id": "", "waiting": None}

    street_run = Background(run, bf, fake, street_id=str(s), dry_run=True)
    assert wait_until(lambda: len(runs()) == 2)
    assert [(r["id"], r["mode"], r["street_id"]) for r in runs()] == [(1, "city", ""), (2, "street", str(s))]
    assert street_run.result().json()["status"] == "ok"
    final = city_run.result().json()["stats"]
    # The street run may have asked for house 10 first: the city run then has it from the cache.
    assert final.pop("from_cache") in (0, 1)
    assert final == {k: v for k, v in stats(houses_from_erp=6, ok=5, dedup=1).items() if k != "from_cache"}
    assert runs() == []


@pytest.mark.parametrize("mode, fault, error, erp_calls", [
    ("all_cities", None, "ERP отклонил ключ API", 1),
    ("street", None, "ERP отклонил ключ API", 1),
    # A list that could not be read is named in words, never by its call ({c}: the settlement's id).
    ("all_cities", dict(kind="status", status=503),
     "ERP не отдал список населённых пунктов: ERP недоступен: ответ HTTP 503", 1),
    ("city", dict(kind="drop"), "ERP не отдал список домов населённого пункта с id {c}: ERP недоступен: ", 5),
    # the street's house list is the run's only list of houses
    ("street", dict(kind="status", status=503, params={"action": "get_house"}),
     "ERP не отдал список домов улицы с id 1 населённого пункта с id {c}: ERP недоступен: ответ HTTP 503", 2),
])
def test_an_erp_that_refuses_or_fails_ends_the_run_with_the_cause(fake, bf, mode, fault, error, erp_calls):
    """A refused key stops at the first answer, a city list or a street's house list that could
    not be read ends the run, and a few failures in a row with the same cause end it too: never
    "ok" with nothing done. The answer names the list in the operator's words; the call and its
    parameters go only to the log."""
    c = city(fake)
    for n in range(1, 30):
        house(fake, c, n)
    if fault is None:
        fake.userside_configure(key="another")
    else:
        kind = fault.pop("kind")
        fake.fault("userside", kind, times=None, **fault)
    body = {"city_id": str(c), "street_id": "1"} if mode == "street" else {"city_id": str(c)} if mode == "city" else {}
    r = run(bf, fake, **body)
    assert r.status == 502
    answer = r.json()
    assert answer["status"] == "error" and answer["error"].startswith(error.format(c=c)), answer["error"]
    assert "get_" not in json.dumps(answer, ensure_ascii=False) and "map[" not in answer["error"]
    assert answer["stats"]["ok"] == 0
    assert len(fake.requests("userside")) <= erp_calls


def test_a_second_run_of_the_same_scope_is_refused_while_the_first_runs(fake, bf):
    c = city(fake)
    for n in range(3):
        house(fake, c, n + 1)
    fake.userside_latency(0.3, "edit_building_coord")
    first = Background(run, bf, fake, city_id=str(c))
    assert wait_until(lambda: bf.api.get(PROGRESS).json()["runs"])
    again = run(bf, fake, city_id=str(c))
    assert (again.status, again.json()) == (409, {"error": "Заполнение координат для этих же города и улицы уже идёт (запуск 1)"})
    other = run(bf, fake, city_id=str(c), street_id="999", dry_run=True)  # another scope runs alongside
    assert other.status == 200
    assert first.result().json()["stats"] == stats(houses_from_erp=3, ok=3)
    assert len(edits(fake)) == 3  # each building written once
    assert run(bf, fake, city_id=str(c)).status == 200  # the scope is free again
