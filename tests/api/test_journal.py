"""The journal of ERP writes (vemora-journal.sqlite): a push recorded run by run and row by row,
read back as JSON and CSV; a stopped run resumed without writing a house twice; a run cut by
kill -9 found "interrupted" with every row it had counted; a journal that cannot be written
stopping every write before it starts; bad requests, and no key or password kept."""

import csv
import io
import os
import re
import signal
import stat

import pytest

from conftest import UNDER_WINE
from erp_helpers import (CANCEL_KEY, ERP_KEY, Background, calls, erp_rows, push, push_body, push_one, street_of,
                         wait_until)
from journal_helpers import (CSV_HEADER, DIRECTORY_KINDS, JOURNAL, LOCAL_TIME, OUTCOME_WORDS, all_rows,
                             erp_buildings, filename_star, house_guids, ok, push_run, rows, run, runs,
                             start_instance)

YANDEX = {"GEOCODER_PROVIDER": "yandex", "YANDEX_GEOCODER_API_KEY": "yk"}
PASSWORD = "pa55-w0rd-of-the-erp"


@pytest.fixture(scope="module")
def street_run(fakes, region_cache, tmp_path_factory):
    """One instance that pushed one street, with coordinates, into an empty ERP named by a URL
    with user-info, and then one house of it alone. What the ERP held afterwards is kept here,
    since the tests' own `fake` fixture resets the stand-in."""
    fakes.reset()
    region = region_cache()
    city, street, count = street_of(region)
    fakes.yandex_configure(api_key="yk")
    fakes.geocoders_region([region], miss_every=3)
    inst = start_instance(tmp_path_factory.mktemp("journal"), fakes, [region], YANDEX)
    try:
        url = fakes.userside_url.replace("://", f"://clerk:{PASSWORD}@", 1)
        body = push_body(fakes, erp_url=url, city_object_id=str(city), street_object_id=str(street),
                         with_coordinates=True)
        (page,) = push_run(inst, body)
        houses = erp_rows(region, "street_object_id = ?", (street,))
        one = push_one(inst, push_body(fakes, erp_url=url, house_object_guid=houses[0]["house_object_guid"]))
        assert one.status == 200, one
        yield {"inst": inst, "erp_host": f"127.0.0.1:{fakes.port}", "page": page, "count": count, "city": city,
               "street": street, "houses": houses, "one": one.json(), "tree": fakes.userside_tree(),
               "buildings": erp_buildings(fakes),
               "coords": {c.param("id"): c.param("coord") for c in calls(fakes, "edit_building_coord")}}
    finally:
        inst.stop()


def test_a_pushed_street_is_one_done_run_counted_as_its_page(street_run):
    inst, page, count = street_run["inst"], street_run["page"], street_run["count"]
    assert page["stats"] == {"added": count, "details": [], "errors": 0, "exists": 0}
    assert page["skipped_done"] == 0
    push_id, one_id = page["run_id"], street_run["one"]["run_id"]

    listed = runs(inst)
    assert [r["id"] for r in listed[:2]] == [one_id, push_id], "newest first"
    assert [r["id"] for r in runs(inst, limit=1)] == [one_id]
    the_run = run(inst, push_id)
    assert the_run == listed[1]
    assert the_run["kind"] == "push" and the_run["state"] == "done"
    assert LOCAL_TIME.fullmatch(the_run["started_at"]) and LOCAL_TIME.fullmatch(the_run["ended_at"])
    assert the_run["started_at"] <= the_run["ended_at"]
    assert the_run["erp_host"] == street_run["erp_host"]
    assert the_run["region_code"] == "77" and "77" in the_run["region_file"]
    scope = the_run["scope"]
    assert (scope["level"], scope["city_object_id"], scope["street_object_id"]) == (
        "street", str(street_run["city"]), str(street_run["street"]))
    assert "Ленина" in scope["street_name"] and scope["city_name"]
    assert the_run["options"] == {"with_coordinates": True, "with_polygon": False, "overwrite_coordinates": False}
    assert the_run["counts"] == {"added": count, "exists": 0, "errors": 0, "skipped": 0, "skipped_done": 0}
    assert (the_run["cause"], the_run["resumable"]) == ("", False)

    alone = run(inst, one_id)
    assert (alone["kind"], alone["state"], alone["counts"]["exists"]) == ("push_one", "done", 1)
    (row,) = all_rows(inst, one_id)
    assert (row["house_object_guid"], row["outcome"]) == (street_run["houses"][0]["house_object_guid"], "exists")


def test_rows_carry_the_house_its_building_the_objects_created_and_the_point(street_run):
    inst, run_id = street_run["inst"], street_run["page"]["run_id"]
    got = all_rows(inst, run_id)
    houses = {h["house_object_guid"]: h for h in street_run["houses"]}
    assert sorted(r["house_object_guid"] for r in got) == sorted(houses)
    buildings, coords = street_run["buildings"], street_run["coords"]
    for r in got:
        house = houses[r["house_object_guid"]]
        assert LOCAL_TIME.fullmatch(r["time"])
        assert r["house_object_id"] == str(house["house_object_id"])
        assert "Ленина" in r["address"] and house["housenum"].strip() in r["address"]
        assert (r["outcome"], r["error"], r["previous_coordinates"]) == ("added", "", None)
        assert r["erp_building_id"] == buildings[r["house_object_guid"]]
        written = coords.get(r["erp_building_id"])
        if written is None:
            assert r["coordinates"] is None
        else:
            point = r["coordinates"]
            assert [point["lat"], point["lon"]] == [float(x) for x in written.split(",")]
            assert point["geocoder"] == "yandex" and point["precision"]
    assert 0 < len(coords) < len(got), "the geocoder found some houses, not all"

    # The first push into an empty ERP created the whole chain: each object is on one row.
    created = [(c["kind"], c["name"], c["id"]) for r in got for c in r["created"]]
    tree = street_run["tree"]
    assert sorted(created) == sorted((k, o["name"], str(o["id"])) for k in DIRECTORY_KINDS for o in tree[k])
    assert {"province", "city", "street"} <= {k for k, _, _ in created}

    # Filters and paging.
    assert rows(inst, run_id, outcome="added")["total"] == len(got)
    errors = rows(inst, run_id, outcome="error")
    assert (errors["total"], errors["rows"]) == (0, [])
    part = rows(inst, run_id, limit=2, offset=1)
    assert (part["total"], part["rows"]) == (len(got), got[1:3])
    assert part["run"] == run(inst, run_id)


def test_the_csv_of_a_run(street_run):
    inst, run_id = street_run["inst"], street_run["page"]["run_id"]
    r = inst.api.get(f"/api/journal/runs/{run_id}/rows.csv")
    assert r.status == 200, r
    assert r.body.startswith(b"\xef\xbb\xbf")
    text = r.body[3:].decode("utf-8")
    assert text.endswith("\r\n") and "\n" not in text.replace("\r\n", "")
    header, *lines = text.split("\r\n")[:-1]
    assert header == CSV_HEADER
    table = list(csv.reader(io.StringIO("\n".join(lines)), delimiter=";"))
    got = all_rows(inst, run_id)
    assert len(table) == len(got)
    for line, row in zip(table, got):
        assert len(line) == 12
        assert line[1:6] == [row["house_object_guid"], row["house_object_id"], row["address"],
                             OUTCOME_WORDS[row["outcome"]], row["erp_building_id"]]
        assert line[6] == ", ".join(f"{c['kind']} {c['name']} #{c['id']}" for c in row["created"])
        if row["coordinates"]:
            assert [float(x) for x in line[7].split(",")] == [row["coordinates"]["lat"], row["coordinates"]["lon"]]
            assert line[8] and line[9]
        else:
            assert line[7:10] == ["", "", ""]
        assert line[10:] == ["", ""]

    disposition = r.header("Content-Disposition")
    assert disposition.startswith("attachment")
    assert f'filename="journal_{run_id}.csv"' in disposition
    name = filename_star(disposition)
    started = run(inst, run_id)["started_at"]
    assert name.startswith("журнал_загрузка_") and "Ленина" in name
    assert name.endswith(f"_{started[:10]}_{started[11:13]}{started[14:16]}.csv"), name

    errors_only = inst.api.get(f"/api/journal/runs/{run_id}/rows.csv", params={"outcome": "error"})
    assert errors_only.body == b"\xef\xbb\xbf" + CSV_HEADER.encode() + b"\r\n"


def test_no_key_or_password_is_kept(street_run):
    inst = street_run["inst"]
    answers = [inst.api.get("/api/journal/runs").body]
    for r in runs(inst):
        answers.append(inst.api.get(f"/api/journal/runs/{r['id']}/rows").body)
        answers.append(inst.api.get(f"/api/journal/runs/{r['id']}/rows.csv").body)
    files = [p for p in inst.workdir.iterdir() if p.name.startswith(JOURNAL)]
    assert inst.workdir / JOURNAL in files
    for blob in answers + [p.read_bytes() for p in files]:
        assert ERP_KEY.encode() not in blob and PASSWORD.encode() not in blob and b"clerk" not in blob
    if not UNDER_WINE:
        assert stat.S_IMODE((inst.workdir / JOURNAL).stat().st_mode) & 0o077 == 0, "owner-only"


def unknown(n):
    return {"error": f"Запуск {n} не найден в журнале"}


def test_bad_requests(street_run, fake):
    inst = street_run["inst"]
    push_id, one_id = street_run["page"]["run_id"], street_run["one"]["run_id"]
    missing = one_id + 1000
    for path in (f"/api/journal/runs/{missing}", f"/api/journal/runs/{missing}/rows",
                 f"/api/journal/runs/{missing}/rows.csv"):
        r = inst.api.get(path)
        assert (r.status, r.json()) == (404, unknown(missing)), path
    r = inst.api.get(f"/api/journal/runs/{push_id}/rows", params={"outcome": "added,error"})
    assert r.status == 400 and r.json()["error"]
    r = inst.api.get(f"/api/journal/runs/{push_id}/rows.csv", params={"outcome": "добавлен"})
    assert r.status == 400 and r.json()["error"]

    for fields, status, error in [
        ({"resume_run": missing, "offset": 0}, 404, unknown(missing)["error"]),
        ({"run_id": missing, "offset": 1000}, 404, unknown(missing)["error"]),
        ({"resume_run": push_id, "offset": 0}, 409, f"Запуск {push_id} нельзя продолжить: "),
        ({"resume_run": one_id, "offset": 0}, 409, f"Запуск {one_id} нельзя продолжить: "),
    ]:
        r = push(inst, push_body(fake, **fields))
        assert r.status == status and r.json()["error"].startswith(error), (fields, r)
    assert fake.requests("userside") == []
    assert run(inst, push_id)["state"] == "done"


def test_a_stopped_push_resumed_writes_every_house_once(fake, make_vemora, region_cache):
    region = region_cache(houses=1500)
    inst = make_vemora(regions=[region])
    body = push_body(fake)
    first = ok(push(inst, dict(body, offset=0), CANCEL_KEY))
    assert first["finished"] is False and first["processed_count"] == 1000
    run_id = first["run_id"]

    fake.userside_latency(0.05, action="add_house")
    second = Background(push, inst, dict(body, offset=1000, run_id=run_id), CANCEL_KEY)
    assert wait_until(lambda: len(calls(fake, "add_house")) >= 1040)
    assert ok(inst.api.get("/api/cancel_erp", headers={"X-API-Key": CANCEL_KEY}))["cancelled"]
    stopped = ok(second.result())
    assert stopped["cancelled"] is True and stopped["run_id"] == run_id
    done_before = 1000 + stopped["processed_count"]
    assert 1040 <= done_before < 1500
    the_run = run(inst, run_id)
    assert (the_run["state"], the_run["cause"], the_run["resumable"]) == ("stopped", "остановлено оператором", True)
    assert the_run["counts"]["added"] == done_before
    assert the_run["ended_at"]

    # The resumed run takes its scope from the journal, not from the first page's street.
    fake.userside_latency(0)
    _, street, _ = street_of(region)
    answers = push_run(inst, body, CANCEL_KEY, first={"resume_run": run_id, "street_object_id": str(street)})
    assert all(a["run_id"] == run_id for a in answers)
    pages = [(a["processed_count"], a["skipped_done"], a["stats"]["added"]) for a in answers if a["processed_count"]]
    assert pages == [(1000, 1000, 0), (500, done_before - 1000, 1500 - done_before)]

    guids = house_guids(fake)
    assert len(guids) == len(set(guids)) == 1500
    the_run = run(inst, run_id)
    assert (the_run["state"], the_run["resumable"], the_run["cause"]) == ("done", False, "")
    assert the_run["counts"] == {"added": 1500, "exists": 0, "errors": 0, "skipped": 0, "skipped_done": done_before}
    assert rows(inst, run_id, outcome="added")["total"] == 1500


def test_kill_during_a_push_leaves_an_interrupted_run_with_every_counted_row(fake, make_vemora, region_cache):
    region = region_cache(houses=1000)
    inst = make_vemora(regions=[region])
    fake.userside_latency(0.05, action="add_house")
    pushing = Background(push, inst, push_body(fake, offset=0), CANCEL_KEY)
    progress = lambda: ok(inst.api.get("/api/push_progress", headers={"X-API-Key": CANCEL_KEY}))  # noqa: E731
    assert wait_until(lambda: progress().get("processed_count", 0) >= 60)
    counted = progress()["processed_count"]
    os.killpg(inst.proc.pid, signal.SIGKILL)
    inst.proc.wait()
    with pytest.raises(OSError):
        pushing.result()
    # The program itself is gone (under Wine too, where the signal reaches Wine's loader).
    sent = len(calls(fake, "add_house"))
    assert not wait_until(lambda: len(calls(fake, "add_house")) > sent, timeout=0.5)
    fake.userside_latency(0)

    inst.start()
    (the_run,) = runs(inst)
    assert (the_run["kind"], the_run["state"], the_run["resumable"]) == ("push", "interrupted", True)
    journaled = all_rows(inst, the_run["id"])
    assert len(journaled) >= counted
    held = erp_buildings(fake)
    assert all(r["outcome"] == "added" and held[r["house_object_guid"]] == r["erp_building_id"] for r in journaled)
    assert the_run["counts"]["added"] == len(journaled)

    # Resumed, it ends with every house in the ERP once: the ones written but not journaled
    # before the kill are found there.
    answers = push_run(inst, push_body(fake), first={"resume_run": the_run["id"]})
    assert answers[0]["skipped_done"] == len(journaled)
    assert len(fake.userside_objects("house")) == 1000
    counts = run(inst, the_run["id"])["counts"]
    assert run(inst, the_run["id"])["state"] == "done"
    assert counts["added"] + counts["exists"] == 1000 and counts["errors"] == 0


@pytest.mark.parametrize("journal", ["directory", "garbage"])
def test_a_journal_that_cannot_be_written_stops_every_write_before_it_starts(fake, make_vemora, region_cache,
                                                                           journal):
    inst = make_vemora(regions=[region_cache()], start=False)
    path = inst.workdir / JOURNAL
    if journal == "directory":
        path.mkdir()
    else:
        path.write_bytes(b"this is no journal\n" * 400)
    inst.start()
    city, street, _ = street_of(region_cache())
    guid = erp_rows(region_cache(), "street_object_id = ?", (street,))[0]["house_object_guid"]
    for r in (push(inst, push_body(fake, city_object_id=str(city), street_object_id=str(street), offset=0)),
              push_one(inst, push_body(fake, house_object_guid=guid))):
        assert r.status == 503, r
        assert re.fullmatch(r"Журнал записей в ERP недоступен \(.+\): запись в ERP не начата", r.json()["error"]), r
    assert fake.requests("userside") == []
    if journal == "garbage":
        assert path.read_bytes() == b"this is no journal\n" * 400
