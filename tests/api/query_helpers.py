"""Helpers of the address query API tests: region files from the generator with a few rows
added for a case, look-ups of identifiers in them, and reading CSV answers."""

import csv
import io
import re
import urllib.parse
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
# The file name: layout, what the file holds, local time; an ASCII form and the UTF-8 one.
FILE_NAME = re.compile(r'^attachment; filename="addresses_(?:(3\.17|3\.19)_)?([!#-~]*_)?'
                       r'\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.csv"; filename\*=UTF-8\'\'([A-Za-z0-9%._~-]+)$')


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


def file_name(answer):
    """The UTF-8 file name of a CSV answer's Content-Disposition."""
    m = FILE_NAME.match(answer.header("Content-Disposition") or "")
    assert m, answer.header("Content-Disposition")
    return urllib.parse.unquote(m.group(3), encoding="utf-8", errors="strict")


IMPORT_ROWS = ("SELECT city_object_id, street_object_id, street_level, city_type_name, city_name, street_type_name, "
               "street_name, housenum, house_add_num_1, house_add_num_2, apartment_count, house_object_guid "
               "FROM gar_data_addr ")


def _own(v):
    return text(v).strip()


def _compared(cell):
    return " ".join(cell.lower().split())


class ImportFile:
    """What an import file of a region holds, worked out from the region file alone: the
    settlement and street by their own names, with the type word where another settlement of
    the region (street of the settlement) has the same own name and always for a planning
    structure (level 7), a settlement that shares its type word too followed by its district
    in brackets; the house with корп. and стр.; rows that would read like a row of
    another GAR house, and rows without settlement or number, left out."""

    def __init__(self, path):
        self.db = RegionDB(path)
        cities, typed, streets = {}, {}, {}
        for city, street, city_type, city_name, street_name in self.db.all(
                "SELECT DISTINCT city_object_id, street_object_id, city_type_name, city_name, street_name "
                "FROM gar_data_addr"):
            cities.setdefault(_own(city_name).lower(), set()).add(city)
            typed.setdefault((_own(city_type).lower(), _own(city_name).lower()), set()).add(city)
            if street is not None:
                streets.setdefault((city, _own(street_name).lower()), set()).add(street)
        self.shared_cities = {i for ids in cities.values() if len(ids) > 1 for i in ids}
        self.shared_streets = {i for ids in streets.values() if len(ids) > 1 for i in ids}
        alike = {i for ids in typed.values() if len(ids) > 1 for i in ids}
        self.districts = {}
        for city, district in self.db.all("SELECT city_object_id, COALESCE(district_name, municipal_district) "
                                          "FROM gar_data_erp"):
            if city in alike:
                self.districts.setdefault(city, _own(district))

    def cells(self, row):
        city, street, level, ctype, cname, stype, sname, num, block, building, apts, guid = row
        city_cell = _own(cname)
        if city in self.shared_cities and _own(ctype) and city_cell:
            city_cell = _own(ctype) + " " + city_cell
        if city in self.shared_cities and self.districts.get(city) and city_cell:
            city_cell += f" ({self.districts[city]})"
        street_cell = _own(sname)
        if (text(level) == "7" or street in self.shared_streets) and _own(stype) and street_cell:
            street_cell = _own(stype) + " " + street_cell
        house = _own(num) + (" корп. " + _own(block) if _own(block) else "") + \
            (" стр. " + _own(building) if _own(building) else "")
        return city_cell, street_cell, house, text(apts), guid

    def rows(self, where="", *args):
        """(kept rows as (city, street, house, apartments), rows left out as another house's
        address, rows left out without settlement or number) of a scope, in listing order."""
        rows = [self.cells(r) for r in self.db.all(IMPORT_ROWS + where + " ORDER BY house_object_id", *args)]
        incomplete = [r for r in rows if not r[0] or not r[2]]
        rows = [r for r in rows if r[0] and r[2]]
        groups = {}
        for i, r in enumerate(rows):
            groups.setdefault(tuple(_compared(c) for c in r[:3]), []).append(i)
        keep, same = set(), 0
        for members in groups.values():
            if len({rows[i][4] for i in members}) == 1:
                keep.add(members[0])
            else:
                same += len(members)
        return [rows[i][:4] for i in sorted(keep)], same, len(incomplete)


def csv_field(value):
    if value and (any(c in value for c in ';"\r\n') or value[0].isspace() or value == "\\."):
        return '"' + value.replace('"', '""') + '"'
    return value


def csv_bytes(header, records):
    """The bytes of a CSV answer: BOM, header and records joined by ";", LF after each."""
    lines = [";".join(csv_field(c) for c in rec) + "\n" for rec in [header, *records]]
    return BOM + "".join(lines).encode("utf-8")
