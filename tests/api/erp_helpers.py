"""Helpers of the ERP push and lookup tests: what a region file holds for a push, the
request bodies, and what vemora sent to the UserSide stand-in."""

import sqlite3
import threading
import time

ERP_KEY = "erp-secret-key-4711"
CANCEL_KEY = "run-1"


def erp_rows(region, where="1=1", args=()):
    """Rows of gar_data_erp in push order, as dicts of the columns the push reads."""
    con = sqlite3.connect(region)
    con.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in con.execute(
            "SELECT region_code, city_object_id, street_object_id, house_object_id, house_object_guid, housenum, "
            "house_add_num_1, house_add_num_2, street_name, planning_structure, province_name, "
            "COALESCE(district_name, municipal_district) AS district_name, "
            "COALESCE(locality_name, settlement_name, city_name) AS city_name "
            f"FROM gar_data_erp WHERE {where} ORDER BY house_object_id", args)]
    finally:
        con.close()


def street_of(region, name="Ленина"):
    """(city_object_id, street_object_id, row count) of the street with that name and the
    most rows."""
    con = sqlite3.connect(region)
    try:
        return con.execute(
            "SELECT city_object_id, street_object_id, COUNT(*) FROM gar_data_erp WHERE street_name = ? "
            "GROUP BY city_object_id, street_object_id ORDER BY 3 DESC LIMIT 1", (name,)).fetchone()
    finally:
        con.close()


def push_body(fake, key=ERP_KEY, **fields):
    body = {"erp_url": fake.userside_url, "erp_key": key, "region_code": "77"}
    body.update(fields)
    return body


def push(inst, body, cancel_key=None, timeout=120):
    headers = {"X-API-Key": cancel_key} if cancel_key is not None else {}
    return inst.api.post("/api/push_to_erp", body, headers=headers, timeout=timeout)


def push_all(inst, body, cancel_key=None):
    """Pages from offset 0 until "finished", each after the first naming the journal's run as
    the page does; the answers."""
    answers, offset, run = [], 0, {}
    while True:
        r = push(inst, dict(body, offset=offset, **run), cancel_key)
        assert r.status == 200, r
        answers.append(r.json())
        if answers[-1]["finished"]:
            return answers
        offset += answers[-1]["processed_count"]
        run = {"run_id": answers[-1]["run_id"]}


def without_run(answer):
    """A page's answer without the journal's run number and the count of rows skipped as
    already written, for comparing whole answers."""
    return {k: v for k, v in answer.items() if k not in ("run_id", "skipped_done")}


def push_one(inst, body):
    return inst.api.post("/api/push_one_to_erp", body)


def calls(fake, action):
    return fake.userside_calls(action)


def actions(fake):
    return [r.param("action") for r in fake.requests("userside")]


class Background:
    """Runs a call on a thread; `result()` waits for it."""

    def __init__(self, fn, *args, **kw):
        self._out = {}
        self._thread = threading.Thread(target=self._run, args=(fn, args, kw), daemon=True)
        self._thread.start()

    def _run(self, fn, args, kw):
        try:
            self._out["value"] = fn(*args, **kw)
        except BaseException as e:  # re-raised in result()
            self._out["error"] = e

    def result(self, timeout=120):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "background call did not end"
        if "error" in self._out:
            raise self._out["error"]
        return self._out["value"]


def wait_until(pred, timeout=20.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()
