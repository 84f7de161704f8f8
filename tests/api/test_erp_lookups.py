"""POST /api/admin/erp_cities and /api/admin/erp_streets: the items as text, the limit, the
answer shapes of the ERP, the settings fallback for URL and key, and the error answers."""

import pytest

from erp_helpers import ERP_KEY


def seed(fake):
    p = fake.userside_add("province", "Тверская обл")["id"]
    tver = fake.userside_add("city", "  Тверь ", province_id=p)["id"]
    torzhok = fake.userside_add("city", "Торжок", province_id=p)["id"]
    fake.userside_add("city", "Без номера", province_id=p, extra={"id": None})
    fake.userside_add("city", "Пустой номер", province_id=p, extra={"id": "  "})
    fake.userside_add("city", "Без имени", province_id=p, extra={"name": None})
    lenina = fake.userside_add("street", "Ленина", city_id=tver)["id"]
    mira = fake.userside_add("street", "Мира", city_id=tver)["id"]
    fake.userside_add("street", "Советская", city_id=torzhok)
    return tver, lenina, mira, torzhok


def test_cities_as_text_items_without_the_nameless_ids(fake, vemora):
    tver, _, _, torzhok = seed(fake)
    fake.userside_configure(key=ERP_KEY)
    r = vemora.api.post("/api/admin/erp_cities", {"erp_url": fake.userside_url, "erp_key": ERP_KEY})
    assert r.status == 200
    data = r.json()["data"]
    assert data[:2] == [{"id": str(tver), "name": "Тверь"}, {"id": str(torzhok), "name": "Торжок"}]
    assert data[2]["name"] == "" and len(data) == 3
    (call,) = fake.userside_calls("get_city")
    assert (call.param("is_disable_hidden"), call.param("limit"), call.param("key")) == ("1", "1000", ERP_KEY)


def test_streets_of_one_city(fake, vemora):
    tver, lenina, mira, _ = seed(fake)
    r = vemora.api.post("/api/admin/erp_streets", {"erp_url": fake.userside_url, "erp_key": ERP_KEY,
                                                   "city_id": f" {tver} ", "limit": 50})
    assert r.json() == {"data": [{"id": str(lenina), "name": "Ленина"}, {"id": str(mira), "name": "Мира"}]}
    (call,) = fake.userside_calls("get_street")
    assert (call.param("city_id"), call.param("limit"), call.param("is_disable_hidden")) == (str(tver), "50", "1")


@pytest.mark.parametrize("limit, sent", [(None, "1000"), (0, "1000"), (-3, "1000"), (50, "50")])
def test_limit(fake, vemora, limit, sent):
    body = {"erp_url": fake.userside_url, "erp_key": ERP_KEY}
    if limit is not None:
        body["limit"] = limit
    vemora.api.post("/api/admin/erp_cities", body)
    (call,) = fake.userside_calls("get_city")
    assert call.param("limit") == sent


@pytest.mark.parametrize("shape", ["array", "object", "top"])
def test_answer_shapes_and_text_ids(fake, vemora, shape):
    tver, lenina, mira, _ = seed(fake)
    fake.userside_configure(shape=shape, id_type="text")
    r = vemora.api.post("/api/admin/erp_streets", {"erp_url": fake.userside_url, "erp_key": ERP_KEY,
                                                   "city_id": str(tver)})
    items = r.json()["data"]
    if shape == "top":
        # Items as top-level members are not a list under "data": nothing to show.
        assert items == []
    else:
        assert sorted(items, key=lambda i: i["id"]) == [{"id": str(lenina), "name": "Ленина"},
                                                        {"id": str(mira), "name": "Мира"}]


def test_url_and_key_fall_back_to_the_settings(fake, make_vemora):
    seed(fake)
    fake.userside_configure(key="settings-key")
    inst = make_vemora(dotenv="ERP_URL= http://127.0.0.1:1/nowhere \nERP_KEY=settings-key\n")
    # The request's URL with the key of the settings.
    r = inst.api.post("/api/admin/erp_cities", {"erp_url": fake.userside_url, "erp_key": " "})
    assert len(r.json()["data"]) == 3
    # Both from the settings: the ERP there is unreachable, which is an error, never an empty list.
    r = inst.api.post("/api/admin/erp_cities", {})
    assert r.status == 502 and r.json()["error"].startswith("ERP недоступен: ")
    assert "settings-key" not in inst.log()


@pytest.mark.parametrize("path, body, error", [
    ("/api/admin/erp_cities", "{", "invalid json"),
    ("/api/admin/erp_cities", {"limit": "5"}, "invalid json"),
    ("/api/admin/erp_cities", {}, "ERP URL and key required (erp_url/erp_key or settings)"),
    ("/api/admin/erp_cities", {"erp_url": "http://erp/api"}, "ERP URL and key required (erp_url/erp_key or settings)"),
    ("/api/admin/erp_streets", {}, "city_id is required"),
    ("/api/admin/erp_streets", {"city_id": " ", "erp_url": "http://erp/api", "erp_key": "k"}, "city_id is required"),
    ("/api/admin/erp_streets", {"city_id": "5"}, "ERP URL and key required (erp_url/erp_key or settings)"),
])
def test_lookup_error_answers(make_vemora, path, body, error):
    inst = make_vemora(dotenv="")
    r = inst.api.post(path, body)
    assert (r.status, r.json()) == (400, {"error": error})


NOT_JSON = "ERP недоступен: ответ не в формате JSON"


@pytest.mark.parametrize("fault, error", [
    (dict(kind="status", status=500), "ERP недоступен: ответ HTTP 500"),
    (dict(kind="not_json"), NOT_JSON),
    (dict(kind="status", status=200, body="[]"), NOT_JSON),
    (dict(kind="status", status=200, body="null"), NOT_JSON),
    (dict(kind="status", status=200, body='{"Result":"ERROR","error":"wrong api key"}'), "ERP отклонил ключ API"),
    (dict(kind="status", status=200, body='{"Result":"ERROR","error":"Нет прав"}'), "ERP ответил: Нет прав"),
    (dict(kind="drop"), "ERP недоступен: "),
], ids=["500", "html", "array", "null", "key", "refusal", "drop"])
def test_erp_failures_are_errors_not_empty_lists(fake, vemora, fault, error):
    seed(fake)
    kind = fault.pop("kind")
    fake.userside_fault("get_city", kind, **fault)
    r = vemora.api.post("/api/admin/erp_cities", {"erp_url": fake.userside_url, "erp_key": ERP_KEY})
    assert r.status == 502
    assert r.json()["error"].startswith(error)
