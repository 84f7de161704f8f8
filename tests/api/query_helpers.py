"""Helpers of the address query API tests: region files from the generator with a few rows
added for a case, look-ups of identifiers in them, and reading CSV answers."""

import csv
import io
import re
import shutil
import sqlite3
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
import gen_region  # noqa: E402

BOM = b"\xef\xbb\xbf"
HEADER_317 = ["Населенный пункт", "Улица", "Здание", "Подъездов", "Этажей", "Квартир"]
HEADER_319 = HEADER_317 + ["Отметка, что дом не подключен", "Тип здания", "Дополнительное поле-1 (ID)",
                           "Дополнительное поле-1 (Данные)", "Дополнительное поле-2 (ID)",
                           "Дополнительное поле-2 (Данные)"]
HEADER_SIMPLE = ["Населенный пункт", "Улица", "Здание", "Квартир"]
FILE_NAME = re.compile(r'^attachment; filename="addresses_(?:(3\.17|3\.19)_)?\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.csv"$')


def custom_region(tmp_path, name, houses=400, sql=(), rows=None, **kw):
    """A generated region file (gar_77.sqlite in its own directory) changed by `sql`
    statements and `rows`: {relation: [dict(column=value, ...), ...]}."""
    d = Path(tmp_path) / name
    d.mkdir(parents=True, exist_ok=True)
    path = d / "gar_77.sqlite"
    gen_region.generate(str(path), region="77", houses=houses, **kw)
    con = sqlite3.connect(path)
    with con:
        for rel, items in (rows or {}).items():
            for item in items:
                cols = ", ".join(item)
                marks = ", ".join("?" * len(item))
                con.execute(f"INSERT INTO {rel} ({cols}) VALUES ({marks})", list(item.values()))
        for stmt in sql:
            con.execute(stmt)
    con.close()
    return path


class RegionDB:
    """Read access to a region file for finding identifiers and expected values."""

    def __init__(self, path):
        self.con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)

    def one(self, sql, *args):
        rows = self.con.execute(sql, args).fetchall()
        assert len(rows) == 1, (sql, args, rows)
        return rows[0][0] if len(rows[0]) == 1 else rows[0]

    def all(self, sql, *args):
        return self.con.execute(sql, args).fetchall()

    def city_id(self, name, type_name=None):
        if type_name is None:
            return str(self.one("SELECT DISTINCT city_object_id FROM gar_data_city WHERE city_name = ?", name))
        return str(self.one("SELECT DISTINCT city_object_id FROM gar_data_city WHERE city_name = ? "
                            "AND city_type_name = ?", name, type_name))

    def street_id(self, city_name, street_name):
        return str(self.one("SELECT DISTINCT street_object_id FROM gar_data_addr WHERE city_name = ? "
                            "AND street_name = ?", city_name, street_name))


def text(v):
    """A database value as the API reports it."""
    if v is None:
        return ""
    if isinstance(v, float):
        return repr(v)
    return str(v)


def read_csv(answer):
    """(rows including the header) of a CSV answer, after checking the common form."""
    assert answer.status == 200, answer
    assert answer.header("Content-Type") == "text/csv; charset=utf-8"
    assert answer.body.startswith(BOM)
    assert b"\r" not in answer.body
    assert answer.body.endswith(b"\n")
    return list(csv.reader(io.StringIO(answer.body[len(BOM):].decode("utf-8"), newline=""), delimiter=";"))
