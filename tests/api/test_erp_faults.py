"""The ERP failing in every way the client must survive: rows end with their status texts,
pages with their counts, and the answers stay well-formed."""

import pytest

from erp_helpers import ERP_KEY, erp_rows, push, push_body, push_one, street_of

# Fault rules of the stand-in, applied to one action; each leaves the call without an answer
# object that the writer can use.
BROKEN_ANSWERS = {
    "500-json": dict(kind="status", status=500, body_json={"Id": 77}),
    "html": dict(kind="not_json"),
    "array": dict(kind="status", status=200, body="[]", content_type="application/json"),
    "null": dict(kind="status", status=200, body="null", content_type="application/json"),
    "dropped": dict(kind="drop"),
    "reset": dict(kind="drop", rst=True),
    "truncated": dict(kind="truncate", keep_bytes=5),
    "slow": dict(kind="stall", stall_s=4),
}


@pytest.fixture
def region(region_cache):
    return region_cache()


@pytest.fixture
def inst(make_vemora, region):
    return make_vemora(regions=[region], env={"ERP_TIMEOUT_SEC": "1"})


def guid_of(region):
    return erp_rows(region, "street_name IS NOT NULL")[0]["house_object_guid"]


@pytest.mark.parametrize("name", list(BROKEN_ANSWERS))
def test_broken_house_creation_is_unknown(fake, inst, region, name):
    fault = dict(BROKEN_ANSWERS[name])
    # Every time: the client may retry a request whose reused connection was dropped.
    fake.userside_fault("add_house", fault.pop("kind"), times=None, **fault)
    r = push_one(inst, push_body(fake, house_object_guid=guid_of(region)))
    assert r.status == 200
    body = r.json()
    assert (body["result_status"], body["result_kind"]) == ("Unknown", "error")
    assert ERP_KEY not in inst.log()


@pytest.mark.parametrize("name", ["500-json", "html", "dropped", "slow"])
def test_broken_directory_answers_fail_the_province(fake, inst, region, name):
    fault = dict(BROKEN_ANSWERS[name])
    kind = fault.pop("kind")
    fake.userside_fault("get_province", kind, times=None, **fault)
    fake.userside_fault("add_province", kind, times=None, **fault)
    r = push_one(inst, push_body(fake, house_object_guid=guid_of(region)))
    # The cause is named, and a lookup that failed is no proof of absence: nothing is created.
    assert r.json()["result_status"].startswith("Error: Province fail (ERP недоступен: ")
    assert fake.userside_calls("add_province") == []
    assert fake.userside_objects("house") == []


def test_hostile_nesting_is_a_failed_call_and_vemora_goes_on(fake, inst, region):
    depth = 200_000
    body = '{"Result":"OK","data":[{"id":"1","name":"x","deep":' + "[" * depth + "]" * depth + "}]}"
    fake.fault("userside", "status", times=None, status=200, body=body, content_type="application/json")
    r = inst.api.post("/api/admin/erp_cities", {"erp_url": fake.userside_url, "erp_key": ERP_KEY})
    assert (r.status, r.json()) == (502, {"error": "ERP недоступен: ответ не в формате JSON"})
    r = push_one(inst, push_body(fake, house_object_guid=guid_of(region)))
    assert (r.status, r.json()["result_status"]) == (
        200, "Error: Province fail (ERP недоступен: ответ не в формате JSON)")
    assert inst.log().count("ERP answer action=get_city: JSON nested deeper than 512 levels\n") == 1
    assert "ERP answer action=get_province: JSON nested deeper than 512 levels\n" in inst.log()


def test_unreachable_erp(fake, inst, region):
    r = push_one(inst, push_body(fake, erp_url="http://127.0.0.1:1/api", house_object_guid=guid_of(region)))
    assert (r.status, r.json()["result_status"]) == (200, "Error: Province fail (ERP недоступен: connection refused)")


def test_slow_erp_past_the_time_limit(fake, inst, region):
    fake.userside_latency(2)
    r = push_one(inst, push_body(fake, house_object_guid=guid_of(region)))
    assert r.json()["result_status"] == "Error: Province fail (ERP недоступен: timed out after 1 s)"
    assert "ERP connection error action=get_province: GET " in inst.log()
    assert ": timed out after " in inst.log()


@pytest.mark.parametrize("shape, id_type", [("array", "text"), ("top", "number"), ("top", "text")])
def test_answer_shapes_and_id_types(fake, inst, region, shape, id_type):
    """Directory searches and the house lookup take items from a "data" array or from the
    answer's own members; ids as numbers or texts."""
    fake.userside_configure(shape=shape, id_type=id_type)
    guid = guid_of(region)
    assert push_one(inst, push_body(fake, house_object_guid=guid)).json()["result_status"] == "Added"
    assert push_one(inst, push_body(fake, house_object_guid=guid)).json()["result_status"] == "Exists"
    assert len(fake.userside_objects("street")) == 1
    assert len(fake.userside_calls("get_house")) == 1


def test_a_page_counts_the_rows_the_erp_broke(fake, make_vemora, region):
    city, street, count = street_of(region)
    inst = make_vemora(regions=[region], env={"ERP_TIMEOUT_SEC": "2"})
    fake.userside_fault("add_house", "status", times=2, status=500)
    fake.userside_fault("add_house", "not_json", times=1)
    fake.userside_fault("add_house", "truncate", times=1, keep_bytes=3)
    fake.userside_refuse("add_house", "Номер дома неверный", times=1)
    r = push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street), offset=0))
    assert r.status == 200
    stats = r.json()["stats"]
    assert (stats["added"], stats["errors"], stats["exists"]) == (count - 5, 5, 0)
    statuses = sorted(d.split(": ", 1)[1] for d in stats["details"])
    assert statuses == ["Error: Номер дома неверный", "Unknown", "Unknown", "Unknown", "Unknown"]


def test_huge_directory_answer(fake, inst, region):
    """A province search answering 20,000 other provinces is read whole and searched."""
    fake.userside_fault("get_province", "status", status=200, content_type="application/json",
                        body_json={"Result": "OK", "data": [{"id": i, "name": f"Область {i}"} for i in range(20000)]})
    r = push_one(inst, push_body(fake, house_object_guid=guid_of(region)))
    assert r.json()["result_status"] == "Added"
    assert len(fake.userside_calls("add_province")) == 1
