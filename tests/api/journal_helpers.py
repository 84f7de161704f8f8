"""Helpers of the ERP write journal tests: reading runs and rows through the API, pushing a run
page by page with its run id, and what the UserSide stand-in received."""

import os
import re
import urllib.parse

from erp_helpers import calls, push

JOURNAL = "vemora-journal.sqlite"
CSV_HEADER = ("Время;GUID дома;ID дома;Адрес;Итог;ID здания в ERP;Созданные объекты;Координаты;Геокодер;"
              "Точность;Прежние координаты;Ошибка")
OUTCOME_WORDS = {"added": "добавлен", "exists": "уже есть", "error": "ошибка", "skipped": "пропущен"}
LOCAL_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")
DIRECTORY_KINDS = ("province", "district", "city", "area", "street")


def ok(answer):
    assert answer.status == 200, answer
    return answer.json()


def runs(inst, **params):
    return ok(inst.api.get("/api/journal/runs", params=params))["runs"]


def run(inst, run_id):
    return ok(inst.api.get(f"/api/journal/runs/{run_id}"))["run"]


def rows(inst, run_id, **params):
    """The run's rows answer: {"run", "total", "rows"}."""
    return ok(inst.api.get(f"/api/journal/runs/{run_id}/rows", params=params))


def all_rows(inst, run_id):
    answer = rows(inst, run_id, limit=5000)
    assert len(answer["rows"]) == answer["total"]
    return answer["rows"]


def push_run(inst, body, cancel_key=None, first=None):
    """Pages from offset 0 until "finished": the first with `first` merged into the body (a
    "resume_run", say), each later one naming the run the first one answered; the answers."""
    answers, offset = [], 0
    while True:
        page = dict(body, offset=offset, **(first or {})) if not answers else dict(
            body, offset=offset, run_id=answers[0]["run_id"])
        answers.append(ok(push(inst, page, cancel_key)))
        if answers[-1]["finished"]:
            return answers
        offset += answers[-1]["processed_count"]


def house_guids(fake):
    """The GAR GUID of every add_house call the stand-in received, in order."""
    return [c.param("comment").removeprefix("GAR house GUID: ") for c in calls(fake, "add_house")]


def erp_buildings(fake):
    """GAR GUID -> the ERP's building id of each house the stand-in holds, as text."""
    return {h["comment"].removeprefix("GAR house GUID: "): str(h["building_id"])
            for h in fake.userside_objects("house")}


def filename_star(disposition):
    """The decoded filename*=UTF-8''... of a Content-Disposition."""
    m = re.search(r"filename\*=UTF-8''([^;\s]+)", disposition)
    assert m, disposition
    return urllib.parse.unquote(m.group(1), encoding="utf-8", errors="strict")


def start_instance(workdir, fakes, regions, env=None):
    """An instance for a whole module, set up as the make_vemora fixture sets one up."""
    from conftest import _SETTING_VARS, TEST_REGION_KEY, UNDER_WINE, WINE_PREFIX, Instance, free_port

    workdir.mkdir(parents=True, exist_ok=True)
    regions_dir = workdir / "regions"
    regions_dir.mkdir(exist_ok=True)
    for r in regions:
        (regions_dir / r.name).write_bytes(r.read_bytes())
    (workdir / ".env").write_text(f"REGIONS_DIR={regions_dir}\n", encoding="utf-8")
    base = {k: v for k, v in os.environ.items() if k not in _SETTING_VARS}
    base.update({"ADDR": f"127.0.0.1:{free_port()}", "VEMORA_BROWSER": "none", "REGION_DB_KEY": TEST_REGION_KEY,
                 "HOME": str(workdir), **fakes.env(), **(env or {})})
    if UNDER_WINE:
        base["WINEPREFIX"] = str(WINE_PREFIX)
    return Instance(workdir, base).start()
