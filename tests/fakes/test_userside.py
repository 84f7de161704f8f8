"""Tests of the UserSide stand-in (userside.py) and its control helpers.

Run: /usr/bin/python3 -m pytest tests/fakes
"""

import http.client
import json
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import pytest



def erp_status(fake, action, cat="address", key="K", **params):
    """One API call as vemora makes it; (HTTP status, decoded answer or None)."""
    query = dict(params, action=action, cat=cat)
    if key is not None:
        query["key"] = key
    conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
    try:
        conn.request("GET", "/userside/api?" + urllib.parse.urlencode(sorted(query.items())))
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, (json.loads(body) if body[:1] == b"{" else None)
    except (OSError, http.client.HTTPException):
        return None, None
    finally:
        conn.close()


def erp(fake, action, **params):
    status, answer = erp_status(fake, action, **params)
    assert status == 200
    return answer


def new_id(answer):
    assert answer["Result"] == "OK", answer
    return answer["Id"]


def seed_street(fake, with_area=False):
    """Province, city (and area), street; their ids."""
    ids = {"province": fake.userside_add("province", "Тверская обл")["id"]}
    ids["city"] = fake.userside_add("city", "г Тверь", province_id=ids["province"])["id"]
    parents = {"city_id": ids["city"]}
    if with_area:
        ids["area"] = fake.userside_add("area", "мкр Южный", **parents)["id"]
        parents["area_id"] = ids["area"]
    ids["street"] = fake.userside_add("street", "ул Ленина", **parents)["id"]
    return ids


# ---------------------------------------------------------------- the address tree


def test_create_chain_then_find_every_object_under_its_parent(fake):
    fake.userside_configure(key="K")
    p = new_id(erp(fake, "add_province", name="Тверская обл"))
    d = new_id(erp(fake, "add_district", name="Калининский р-н", province_id=p))
    c = new_id(erp(fake, "add_city", name="Тверь", province_id=p, district_id=d))
    a = new_id(erp(fake, "add_area", name="мкр Южный", city_id=c))
    s = new_id(erp(fake, "add_street", name="Ленина", city_id=c, area_id=a))
    added = erp(fake, "add_house", city_id=c, area_id=a, street_id=s, number="5", block="1",
                building="2", comment="GAR house GUID: g-1")
    h, b = new_id(added), added["building_id"]
    assert len({p, d, c, a, s, h, b}) == 7  # one id sequence: no id names two things

    lookups = [("get_province", {}, p), ("get_district", {"province_id": p}, d),
               ("get_city", {"province_id": p, "district_id": d}, c),
               ("get_area", {"city_id": c}, a), ("get_street", {"city_id": c, "area_id": a}, s),
               ("get_street", {"id": s}, s)]
    for action, params, want in lookups:
        assert [i["id"] for i in erp(fake, action, **params)["data"]] == [want], action
    assert erp(fake, "get_street", city_id=p)["data"] == []      # a province id finds no street
    assert erp(fake, "get_city", province_id=p, district_id=c)["data"] == []

    (house,) = erp(fake, "get_house", street_id=s)["data"]
    assert house == {
        "id": h, "building_id": b, "number": "5", "block": "1", "building": "2",
        "comment": "GAR house GUID: g-1", "city_id": c, "area_id": a, "street_id": s,
        "parent_id": s, "parent_ids": [c, a, s],
        "full_name": "Тверская обл, Калининский р-н, Тверь, мкр Южный, Ленина, д. 5, корп. 1, стр. 2",
        "coordinates": []}
    for parent in ({"area_id": a}, {"city_id": c}, {"id": h}, {"building_id": b}):
        assert [i["id"] for i in erp(fake, "get_house", **parent)["data"]] == [h]

    tree = fake.userside_tree()
    assert tree["street"] == [{"id": s, "name": "Ленина", "city_id": c, "area_id": a}]
    assert tree["city"] == [{"id": c, "name": "Тверь", "province_id": p, "district_id": d}]
    (stored,) = fake.userside_objects("house", street_id=s, number="5")
    assert (stored["building_id"], stored["coord"], stored["customers"]) == (b, None, 0)


@pytest.mark.parametrize("action, params, error", [
    ("add_province", {"name": "  "}, "name is required"),
    ("add_city", {"name": "Тверь"}, "province_id is required"),
    ("add_street", {"name": "Ленина", "city_id": "999"}, "city_id 999 not found"),
    ("add_street", {"name": "Ленина", "city_id": "{street}"}, "not found"),  # id of another kind
    ("add_street", {"name": "Ленина", "city_id": "{other_city}", "area_id": "{area}"},
     "is not under"),
    ("add_house", {"city_id": "{city}", "number": " "}, "number is required"),
    ("add_house", {"city_id": "{other_city}", "street_id": "{street}", "number": "1"},
     "is not under"),
])
def test_adds_with_bad_parents_are_refused_and_store_nothing(fake, action, params, error):
    ids = seed_street(fake, with_area=True)
    ids["other_city"] = fake.userside_add("city", "Конаково", province_id=ids["province"])["id"]
    before = fake.userside_tree()
    answer = erp(fake, action, **{k: v.format(**ids) for k, v in params.items()})
    assert answer["Result"] == "ERROR" and error in answer["error"] and "Id" not in answer
    assert fake.userside_tree() == before


@pytest.mark.parametrize("configured, text", [
    (None, "Такой дом уже есть"),
    ("House already exists", "House already exists"),
])
def test_duplicate_house_is_refused_and_found_by_the_house_lookup(fake, configured, text):
    if configured:
        fake.userside_configure(duplicate_error=configured)
    ids = seed_street(fake)
    other = fake.userside_add("street", "ул Мира", city_id=ids["city"])["id"]
    base = {"city_id": ids["city"], "street_id": ids["street"]}
    first = erp(fake, "add_house", number="5", block="А", **base)

    again = erp(fake, "add_house", number=" 5 ", block="а", **base)
    assert again == {"Result": "ERROR", "error": text}
    # another block, another street, the city itself: other houses
    for params in (dict(base, number="5", block="Б"), dict(base, number="5", street_id=other),
                   {"city_id": ids["city"], "number": "5", "block": "А"}):
        assert erp(fake, "add_house", **params)["Result"] == "OK"

    found = erp(fake, "get_house", street_id=ids["street"])["data"]
    assert [(i["number"], i["block"], i["id"], i["building_id"]) for i in found] == [
        ("5", "А", first["Id"], first["building_id"]), ("5", "Б", found[1]["id"],
                                                        found[1]["building_id"])]
    assert len(fake.userside_objects("house", number="5")) == 4


def test_directory_objects_of_the_same_name_are_both_stored(fake):
    """The ERP does not refuse a second street of one name: a client that creates twice shows
    up as two records."""
    ids = seed_street(fake)
    for _ in range(2):
        new_id(erp(fake, "add_street", name="Садовая", city_id=ids["city"]))
    assert len(fake.userside_objects("street", name="Садовая")) == 2


# ---------------------------------------------------------------- answer shapes and the key


def test_list_shapes_and_id_types(fake):
    ids = seed_street(fake)
    c2 = fake.userside_add("city", "Конаково", province_id=ids["province"])["id"]
    c1 = ids["city"]

    assert erp(fake, "get_city")["data"] == [
        {"id": c1, "name": "г Тверь", "province_id": ids["province"]},
        {"id": c2, "name": "Конаково", "province_id": ids["province"]}]

    fake.userside_configure(shape="object", id_type="text")
    answer = erp(fake, "get_city")
    assert list(answer["data"]) == [str(c1), str(c2)]
    assert answer["data"][str(c2)] == {"id": str(c2), "name": "Конаково",
                                       "province_id": str(ids["province"])}
    assert erp(fake, "get_city", province_id="999")["data"] == []
    assert isinstance(new_id(erp(fake, "add_area", name="мкр", city_id=c1)), str)

    fake.userside_configure(shape="top", shapes={"get_street": "array"})
    answer = erp(fake, "get_city")
    assert answer.keys() == {"Result", str(c1), str(c2)} and answer[str(c1)]["id"] == str(c1)
    assert [i["id"] for i in erp(fake, "get_street", city_id=c1)["data"]] == [
        str(ids["street"])]
    assert erp(fake, "get_house", city_id=c1) == {"Result": "OK"}


@pytest.mark.parametrize("configured, sent, passes", [
    ("K", "K", True),
    ("K", "k", False),
    ("K", "", False),
    ("K", None, False),
    (None, None, True),
    (None, "anything", True),
])
def test_key_check(fake, configured, sent, passes):
    fake.userside_configure(key=configured)
    answer = erp(fake, "get_province", key=sent)
    if passes:
        assert answer == {"Result": "OK", "data": []}
    else:
        assert answer == {"Result": "ERROR", "error": "wrong api key"}
        assert erp(fake, "add_province", key=sent, name="X")["Result"] == "ERROR"
        assert fake.userside_tree()["province"] == []


def test_unknown_actions_and_categories_are_refused(fake):
    for cat, action in (("address", "get_planet"), ("address", "drop_city"),
                        ("customer", "get_city"), ("", "get_city")):
        answer = erp(fake, action, cat=cat)
        assert answer["Result"] == "ERROR" and "unknown action" in answer["error"]


# ---------------------------------------------------------------- coordinates and customers


def test_building_coordinates_written_and_listed(fake):
    ids = seed_street(fake)
    base = {"city_id": ids["city"], "street_id": ids["street"]}
    h = fake.userside_add("house", number="1", **base)
    twin = fake.userside_add("house", number="1/2", building_id=h["building_id"], **base)
    other = fake.userside_add("house", number="3", coord="56.1,35.2", **base)

    ring = "56.0001,35.9999,56.0001,36.0001,55.9999,36.0001,55.9999,35.9999,56.0001,35.9999"
    assert erp(fake, "edit_building_coord", id=h["building_id"], coord=ring) == {"Result": "OK"}
    coords = {i["number"]: i["coordinates"] for i in
              erp(fake, "get_house", street_id=ids["street"])["data"]}
    square = [[56.0001, 35.9999], [56.0001, 36.0001], [55.9999, 36.0001], [55.9999, 35.9999],
              [56.0001, 35.9999]]
    assert coords == {"1": square, "1/2": square, "3": [56.1, 35.2]}  # twin shares the building
    assert twin["building_id"] == h["building_id"]

    assert erp(fake, "edit_building_coord", id=other["building_id"], coord="57,36")["Result"] == "OK"
    refused = [erp(fake, "edit_building_coord", **p) for p in (
        {"id": h["id"], "coord": "57,36"},                     # a house id is no building id
        {"id": "999", "coord": "57,36"},
        {"id": h["building_id"], "coord": "57"},
        {"id": h["building_id"], "coord": "57,36,58,37"},
        {"id": h["building_id"], "coord": "57,x"},
        {"id": h["building_id"]},
    )]
    assert all(r["Result"] == "ERROR" for r in refused), refused
    stored = {r["number"]: r["coord"] for r in fake.userside_tree()["house"]}
    assert stored == {"1": ring, "1/2": ring, "3": "57,36"}


def test_house_answers_its_own_building_when_the_answer_has_no_building_id(fake):
    fake.userside_configure(building_id_in_answer=False)
    ids = seed_street(fake)
    added = erp(fake, "add_house", city_id=ids["city"], number="7")
    assert added.keys() == {"Result", "Id"}
    assert erp(fake, "edit_building_coord", id=added["Id"], coord="1.5,2.5")["Result"] == "OK"
    (item,) = erp(fake, "get_house", id=added["Id"])["data"]
    assert (item["building_id"], item["coordinates"]) == (added["Id"], [1.5, 2.5])


@pytest.mark.parametrize("shape, data", [("array", [900001]), ("object", {"900001": 900001})])
def test_customers_per_id(fake, shape, data):
    fake.userside_configure(shape=shape)
    ids = seed_street(fake)
    h = fake.userside_add("house", city_id=ids["city"], number="1", customers=3)
    fake.userside_customers(h["building_id"], 1)
    ask = {"cat": "customer", "limit": "1"}
    assert erp(fake, "get_customers_id", house_id=h["id"], **ask)["data"] == data
    assert erp(fake, "get_customers_id", house_id=h["building_id"], **ask)["data"] == data
    assert erp(fake, "get_customers_id", house_id=h["id"], cat="customer")["data"] != data
    assert erp(fake, "get_customers_id", house_id="999", **ask)["data"] == []
    assert fake.userside_objects("house", id=h["id"])[0]["customers"] == 3


def test_house_lists_as_the_backfill_walks_them(fake):
    ids = seed_street(fake)
    c, s = ids["city"], ids["street"]
    square = fake.userside_add("street", "пл Ленина", city_id=c)["id"]
    for n in ("1", "2", "3"):
        fake.userside_add("house", city_id=c, street_id=s, number=n)
    fake.userside_add("house", city_id=c, street_id=square, number="9")
    odd = fake.userside_add("house", city_id=c, number="4", full_name="Тверь, Ленина, 4",
                            extra={"parent_id": None, "parent_ids": str(s),
                                   "coordinates": None})

    def numbers(**params):
        return [i["number"] for i in erp(fake, "get_house", is_disable_hidden="1", **params)["data"]]

    assert numbers(city_id=c, name="ул Ленина") == []                   # no full name is this
    assert numbers(city_id=c, name="лЕНИНА", is_like="1") == ["1", "2", "3", "9", "4"]
    assert numbers(city_id=c, limit="2") == ["1", "2"]
    assert numbers(city_id=c, limit="0") == ["1", "2", "3", "9", "4"]
    assert numbers(street_id=s) == ["1", "2", "3"]

    (item,) = erp(fake, "get_house", id=odd["id"])["data"]
    assert "parent_id" not in item and "coordinates" not in item
    assert (item["parent_ids"], item["full_name"]) == (str(s), "Тверь, Ленина, 4")

    fake.userside_configure(street_needs_city=True)
    assert numbers(street_id=s) == []
    assert numbers(street_id=s, city_id=c) == ["1", "2", "3"]
    assert [i["name"] for i in erp(fake, "get_street", id=s)["data"]] == ["ул Ленина"]


# ---------------------------------------------------------------- paging


@pytest.mark.parametrize("settings, params, want", [
    ({}, {}, range(0, 4)),                                    # no limit: the cap
    ({}, {"limit": "2"}, range(0, 2)),
    ({}, {"limit": "9"}, range(0, 4)),                        # above the cap: the cap
    ({}, {"limit": "0"}, range(0, 4)),
    ({}, {"limit": "x"}, range(0, 4)),
    ({}, {"limit": "3", "offset": "3"}, range(3, 6)),
    ({}, {"limit": "4", "offset": "8"}, range(8, 10)),        # the last page is short
    ({}, {"offset": "10"}, range(0)),
    ({}, {"limit": "2", "offset": "-2"}, range(0, 2)),
    ({"list_cap": 20}, {"offset": "1"}, range(1, 10)),
    ({"paging": False}, {"limit": "3", "offset": "3"}, range(0, 3)),
    ({"paging": False}, {"offset": "8"}, range(0, 4)),
])
def test_lists_are_paged_up_to_the_cap(fake, settings, params, want):
    ids = seed_street(fake)
    houses = [fake.userside_add("house", city_id=ids["city"], street_id=ids["street"],
                                number=str(n))["id"] for n in range(10)]
    fake.userside_configure(**dict({"list_cap": 4}, **settings))
    for filters in ({"street_id": ids["street"]}, {"city_id": ids["city"]}):
        got = [i["id"] for i in erp(fake, "get_house", **filters, **params)["data"]]
        assert got == [houses[n] for n in want], filters


def test_every_list_action_answers_at_most_1000_by_default(fake):
    fake.userside_customers(7, 2500)
    ask = {"cat": "customer", "house_id": "7"}
    pages = [erp(fake, "get_customers_id", **ask, **params)["data"] for params in
             ({}, {"limit": "5000"}, {"limit": "1000", "offset": "1000"}, {"offset": "2000"})]
    assert [len(p) for p in pages] == [1000, 1000, 1000, 500]
    assert pages[2][0] == pages[0][0] + 1000 and pages[3][-1] == pages[0][0] + 2499

    p = fake.userside_add("province", "Тверская обл")["id"]
    c = fake.userside_add("city", "г Тверь", province_id=p)["id"]
    links = {"district": {"province_id": p}, "city": {"province_id": p}, "area": {"city_id": c},
             "street": {"city_id": c}}
    for kind in ("province", "district", "city", "area", "street"):
        for n in range(3):
            fake.userside_add(kind, f"{kind} {n}", **links.get(kind, {}))
    fake.userside_configure(list_cap=3)
    stored = {kind: [r["id"] for r in records] for kind, records in fake.userside_tree().items()}
    for kind in ("province", "district", "city", "area", "street"):
        first = [i["id"] for i in erp(fake, "get_" + kind)["data"]]
        rest = [i["id"] for i in erp(fake, "get_" + kind, offset="3")["data"]]
        assert (first, rest) == (stored[kind][:3], stored[kind][3:]), kind


@pytest.mark.parametrize("settings", [{"list_cap": 0}, {"list_cap": "5"}, {"list_cap": True},
                                      {"paging": "no"}])
def test_bad_paging_settings_are_refused(fake, settings):
    with pytest.raises(Exception, match="list_cap|paging"):
        fake.userside_configure(**settings)
    assert fake.userside_state()["settings"]["list_cap"] == 1000


# ---------------------------------------------------------------- faults, latency, reset


def test_fault_rules_match_on_the_action(fake):
    ids = seed_street(fake)
    fake.userside_fault("add_house", "status", status=500, body_json={"error": "boom"})
    fake.userside_refuse("add_house", "Access denied", times=None, params={"number": "13"})
    fake.userside_fault("get_street", "drop")
    fake.userside_fault("get_city", "not_json", params={"cat": "address"})

    house = {"city_id": ids["city"], "street_id": ids["street"]}
    assert erp_status(fake, "add_house", number="1", **house) == (500, {"error": "boom"})
    assert erp(fake, "add_house", number="1", **house)["Result"] == "OK"
    for _ in range(2):
        assert erp(fake, "add_house", number="13", **house) == {"Result": "ERROR",
                                                                "error": "Access denied"}
    assert erp_status(fake, "get_street", city_id=ids["city"]) == (None, None)
    assert erp_status(fake, "get_city") == (200, None)
    assert erp(fake, "get_street", city_id=ids["city"])["data"][0]["id"] == ids["street"]

    assert [r.status for r in fake.userside_calls("add_house")] == [500, 200, 200, 200]
    assert [r.fault["kind"] if r.fault else None for r in fake.userside_calls("get_street")] == [
        "drop", None]
    assert len(fake.userside_objects("house", number="13")) == 0


def test_latency_per_action_overlaps_across_parallel_calls(fake):
    """The push runs 20 workers against one ERP; a latency must not serialise them."""
    fake.userside_latency(0.3, action="get_city")

    def timed(action):
        start = time.monotonic()
        answer = erp(fake, action)
        return answer["Result"], time.monotonic() - start

    with ThreadPoolExecutor(20) as pool:
        start = time.monotonic()
        results = list(pool.map(timed, ["get_city"] * 20))
        elapsed = time.monotonic() - start
    assert all(r == "OK" and t >= 0.3 for r, t in results)
    assert elapsed < 1.5  # one after another would take 6 s
    assert timed("get_street")[1] < 0.3

    fake.userside_latency(0, action="get_city")
    fake.userside_latency(0.3)  # every action
    assert timed("get_city")[1] >= 0.3 and timed("get_province")[1] >= 0.3


def test_reset_forgets_the_tree_and_settings_and_ends_latency_waits(fake):
    fake.userside_configure(key="K", shape="top", id_type="text")
    seed_street(fake)
    fake.userside_latency(30)
    done = []
    waiter = threading.Thread(target=lambda: done.append(erp_status(fake, "get_city", key=None)))
    waiter.start()
    time.sleep(0.2)
    fake.reset()
    waiter.join(5)
    assert done == [(200, {"Result": "OK", "data": []})]  # answered from the fresh state
    state = fake.userside_state()
    assert state["latency"] == {} and state["settings"]["key"] is None
    assert all(records == [] for records in state["tree"].values())
