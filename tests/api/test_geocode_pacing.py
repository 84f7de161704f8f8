"""Geocoding the services allow: one pace per service for the whole process (a backfill and an
export with coordinates at once against a Nominatim stand-in that answers 429 to anything faster
than a request a second), the answers kept between runs, runs that end on the first refusal
(429, a spent Yandex quota) with the cause in Russian, one Retry-After waited out, and a run
cancelled while it waits for its turn."""

import sqlite3
import time

import pytest

from erp_helpers import ERP_KEY, Background, push, push_body, street_of, wait_until, without_run
from test_backfill import BACKFILL, PROGRESS, city, hang_up_and_read, house, post_raw, run, stats

PUBLIC = {"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0", "GEOCODER_FALLBACK_TO_YANDEX": "false",
          "NOMINATIM_PUBLIC_POLICY": "1"}
SELF_HOSTED = {"GEOCODER_PROVIDER": "osm", "OSM_DELAY": "0", "GEOCODER_FALLBACK_TO_YANDEX": "false"}
RATE_LIMITED = "Nominatim ограничил запросы (HTTP 429)"


def street_houses(fake, n, name="ул Ленина"):
    c = city(fake)
    s = fake.userside_add("street", name, city_id=c)["id"]
    for k in range(n):
        house(fake, c, k + 1, street_id=s)
    return c, s


def arrivals(fake):
    return [r.time for r in fake.requests("nominatim")]


def small_street(region):
    with sqlite3.connect(region) as db:
        (street,) = db.execute("SELECT street_object_id FROM gar_data_addr GROUP BY street_object_id "
                               "HAVING count(*) BETWEEN 2 AND 3 ORDER BY street_object_id LIMIT 1").fetchone()
    return str(street)


def test_a_backfill_and_an_export_together_keep_one_request_a_second(fake, make_vemora, region_cache):
    fake.nominatim_configure(answers={"*": [fake.house(56.85, 35.9)]}, min_interval=1)
    region = region_cache()
    inst = make_vemora(regions=[region], env=PUBLIC)
    c, s = street_houses(fake, 3)
    backfill = Background(run, inst, fake, street_id=str(s), city_id=str(c), sleep_ms=0)
    export = inst.api.get("/api/get_addr", params={"with_coordinates": "1", "street_object_id": small_street(region)},
                          timeout=60)
    assert export.status == 200 and b'"error"' not in export.body
    assert without_run(backfill.result().json()) == {"status": "ok", "stats": stats(houses_from_erp=3, ok=3)}
    times = arrivals(fake)
    assert len(times) >= 5
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) >= 1.0, gaps
    assert all(r.status == 200 for r in fake.requests("nominatim"))


def test_a_second_backfill_of_the_street_asks_the_geocoder_nothing(fake, make_vemora):
    fake.nominatim_configure(answers={"*": [fake.house(56.85, 35.9)]})
    inst = make_vemora(env=SELF_HOSTED)
    c, s = street_houses(fake, 6)
    first = run(inst, fake, street_id=str(s), city_id=str(c), dry_run=True).json()
    assert first["stats"]["from_cache"] == 0 and len(arrivals(fake)) == 6
    fake.requests("nominatim", clear=True)
    again = run(inst, fake, street_id=str(s), city_id=str(c), dry_run=True).json()
    assert (again["status"], again["stats"]["from_cache"], arrivals(fake)) == ("ok", 6, [])
    fresh = run(inst, fake, street_id=str(s), city_id=str(c), dry_run=True, ignore_saved_coordinates=True).json()
    assert fresh["stats"]["from_cache"] == 0 and len(arrivals(fake)) == 6
    # The kept answers are in the working directory beside .env, and hold no key.
    kept = inst.workdir / "vemora-geocode-cache.sqlite"
    assert kept.exists() and ERP_KEY.encode() not in kept.read_bytes()


@pytest.mark.parametrize("provider, env, configure, cause, asked", [
    ("nominatim", SELF_HOSTED, {"answers": {"*": {"status": 429}}}, RATE_LIMITED, 1),
    ("yandex", {"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "K"},
     {"answers": {"*": {"lat": 56.85, "lon": 35.9}}, "api_key": "K", "daily_limit": 2},
     "Yandex: исчерпан суточный лимит ключа", 3),
    ("yandex", {"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "K"},
     {"answers": {"*": {"lat": 56.85, "lon": 35.9}}, "api_key": "other"}, "Yandex отклонил ключ", 1),
])
def test_a_refusal_ends_the_run_after_the_first(fake, make_vemora, provider, env, configure, cause, asked):
    fake.post(f"{provider}/configure", configure)
    inst = make_vemora(env=env)
    c, s = street_houses(fake, 8)
    r = run(inst, fake, street_id=str(s), city_id=str(c))
    answer = r.json()
    assert (r.status, answer["status"], answer["error"]) == (502, "error", cause)
    assert len(fake.requests(provider)) == asked
    assert answer["stats"]["ok"] == asked - 1


def test_a_retry_after_is_waited_once(fake, make_vemora):
    fake.nominatim_configure(answers={"*": {"status": 429, "body_text": "slow down",
                                            "headers": {"Retry-After": "1"}}})
    inst = make_vemora(env=SELF_HOSTED)
    c, s = street_houses(fake, 4)
    answer = run(inst, fake, street_id=str(s), city_id=str(c)).json()
    assert answer["error"] == RATE_LIMITED
    times = arrivals(fake)
    assert len(times) == 2 and times[1] - times[0] >= 0.95


def test_a_run_waiting_for_its_turn_stops_at_once(fake, make_vemora):
    fake.nominatim_configure(answers={"*": [fake.house(56.85, 35.9)]})
    fake.fault("nominatim", "delay", times=1, delay_s=4)
    inst = make_vemora(env=PUBLIC)
    c1, s1 = street_houses(fake, 1, "ул Мира")
    c2, s2 = street_houses(fake, 1, "ул Ленина")
    first = Background(run, inst, fake, street_id=str(s1), city_id=str(c1), sleep_ms=0)
    assert wait_until(lambda: len(arrivals(fake)) == 1)
    waiting = post_raw(inst, {"erp_url": fake.userside_url, "erp_key": ERP_KEY, "street_id": str(s2),
                              "city_id": str(c2), "sleep_ms": 0})

    def waits():
        return [r["waiting"] for r in inst.api.get(PROGRESS).json()["runs"] if r["street_id"] == str(s2)]

    assert wait_until(lambda: waits() == ["ожидание очереди геокодера"])
    started = time.monotonic()
    answer = hang_up_and_read(waiting)
    assert time.monotonic() - started < 1
    assert answer["status"] == "cancelled"
    assert first.result().json()["status"] == "ok"
    assert len(arrivals(fake)) == 1


def test_a_push_page_stops_on_the_first_429_as_on_a_refused_erp_key(fake, make_vemora, region_cache):
    fake.nominatim_configure(answers={"*": {"status": 429}})
    region = region_cache()
    city, street, count = street_of(region)
    assert count >= 3
    inst = make_vemora(regions=[region], env=SELF_HOSTED)
    answer = push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street),
                                  with_coordinates=True, offset=0)).json()
    assert answer["finished"] is True and answer["erp_error"] == RATE_LIMITED
    assert len(fake.requests("nominatim")) == 1
    # The row whose lookup was refused is not written without its coordinates.
    assert answer["processed_count"] == 0 and not fake.userside_calls("add_house")
