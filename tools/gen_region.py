#!/usr/bin/python3
"""Synthetic GAR region database generator for vemora.

Writes a plain SQLite file with the four relations gar_data_region,
gar_data_city, gar_data_addr and gar_data_erp, filled with plausible,
deterministic (per --seed) synthetic address data.  Optionally builds the
indexes a producer would create and converts the result into an SQLCipher
file with the vemora binary's own "--encrypt-db" mode.

Python 3.11 standard library only.  See tools/README.md.

Importable API:
    generate(path, region="77", houses=5000, seed=1, indexes=False,
             extra_regions=(), force=False) -> Stats
    encrypt(path, binary, key, force=False) -> path + ".enc"
    COLUMNS: relation -> list of (column, declared type)
"""

from __future__ import annotations

import argparse
import math
import os
import random
import re
import sqlite3
import subprocess
import sys
import time
from dataclasses import dataclass, field

# ---------------------------------------------------------------------------
# Schema
#
# Declared types matter because the system binds every filter value as text:
#  * INTEGER columns (object ids, street_level) hold integers; SQLite applies
#    numeric affinity to a text operand compared with them, so
#    "city_object_id = '123'" and "street_level = '8'" match.
#  * TEXT columns hold text only (filtered or COALESCE-compared columns:
#    region_code, GUIDs, house numbers, names).  region_code must stay text so
#    that "01" keeps its leading zero.
#  * Columns without a declared type (no affinity) keep whatever storage
#    class was inserted; they are never filtered by the system, and hold a mix
#    of INTEGER, TEXT and NULL values: gar_data_region.regioncode, post_index,
#    house_active, apartment_number, apartment_count.
# ---------------------------------------------------------------------------

COLUMNS: dict[str, list[tuple[str, str]]] = {
    "gar_data_region": [
        ("objectid", "INTEGER"),
        ("name", "TEXT"),
        ("typename", "TEXT"),
        ("regioncode", ""),
    ],
    "gar_data_city": [
        ("region_code", "TEXT"),
        ("city_object_id", "INTEGER"),
        ("city_type_name", "TEXT"),
        ("city_name", "TEXT"),
        # extra, not read by the system: which GAR hierarchy produced the row
        # ("adm" or "mun"); the reason a settlement can appear twice.
        ("hierarchy", "TEXT"),
    ],
    "gar_data_addr": [
        ("post_index", ""),
        ("region_code", "TEXT"),
        ("city_object_id", "INTEGER"),
        ("city_object_guid", "TEXT"),
        ("city_type_name", "TEXT"),
        ("city_name", "TEXT"),
        ("city_level_name", "TEXT"),
        ("street_object_id", "INTEGER"),
        ("street_object_guid", "TEXT"),
        ("street_type_name", "TEXT"),
        ("street_name", "TEXT"),
        ("street_level", "INTEGER"),
        ("street_level_name", "TEXT"),
        ("house_object_id", "INTEGER"),
        ("house_object_guid", "TEXT"),
        ("house_type_name", "TEXT"),
        ("house_type_short_name", "TEXT"),
        ("housenum", "TEXT"),
        ("house_add_num_1", "TEXT"),
        ("house_add_num_2", "TEXT"),
        ("house_active", ""),
        ("apartment_type_short_name", "TEXT"),
        ("apartment_number", ""),
        ("apartment_count", ""),
    ],
    "gar_data_erp": [
        ("region_code", "TEXT"),
        ("city_object_id", "INTEGER"),
        ("street_object_id", "INTEGER"),
        ("house_object_id", "INTEGER"),
        ("house_object_guid", "TEXT"),
        ("housenum", "TEXT"),
        ("house_add_num_1", "TEXT"),
        ("house_add_num_2", "TEXT"),
        ("province_name", "TEXT"),
        ("district_name", "TEXT"),
        ("municipal_district", "TEXT"),
        ("locality_name", "TEXT"),
        ("settlement_name", "TEXT"),
        ("city_name", "TEXT"),
        ("planning_structure", "TEXT"),
        ("street_name", "TEXT"),
    ],
}

# Created with --indexes, after the data is loaded: (name, table, columns).
# With --indexes, house_object_id is also the INTEGER PRIMARY KEY (rowid) of
# gar_data_addr and gar_data_erp, so rows are stored in listing order.
# Filters of the form "(? = '' OR col = ?)" cannot use an index, so only
# required filters and ORDER BY columns get one (see tools/README.md).
INDEXES: list[tuple[str, str, str]] = [
    ("ix_city_name", "gar_data_city", "city_name"),
    ("ix_addr_city_level_street", "gar_data_addr", "city_object_id, street_level, street_name"),
    ("ix_erp_street_housenum", "gar_data_erp",
     "street_object_id, housenum, house_add_num_1, house_add_num_2"),
    ("ix_erp_house_object_guid", "gar_data_erp", "house_object_guid"),
]

MIN_HOUSES = 50
BATCH = 20000

# ---------------------------------------------------------------------------
# Vocabulary
# ---------------------------------------------------------------------------

# region number -> (name, type word, main settlement of the file)
REGIONS: dict[int, tuple[str, str, str]] = {
    1: ("Адыгея", "Респ", "Майкоп"),
    2: ("Башкортостан", "Респ", "Уфа"),
    10: ("Карелия", "Респ", "Петрозаводск"),
    16: ("Татарстан", "Респ", "Казань"),
    23: ("Краснодарский", "край", "Краснодар"),
    47: ("Ленинградская", "обл", "Гатчина"),
    50: ("Московская", "обл", "Балашиха"),
    52: ("Нижегородская", "обл", "Нижний Новгород"),
    54: ("Новосибирская", "обл", "Новосибирск"),
    63: ("Самарская", "обл", "Самара"),
    66: ("Свердловская", "обл", "Екатеринбург"),
    76: ("Ярославская", "обл", "Ярославль"),
    77: ("Москва", "г", "Москва"),
    78: ("Санкт-Петербург", "г", "Санкт-Петербург"),
}

TOWNS = ["Красногорск", "Заречный", "Первомайск", "Новоозёрск", "Железногорск",
         "Светлогорск", "Краснознаменск", "Луховицы", "Озёры", "Кимры", "Торжок",
         "Вышний Волочёк", "Зеленоград", "Дубна", "Протвино", "Пущино", "Реутов"]

VILLAGES_F = ["Ивановка", "Петровка", "Берёзовка", "Михайловка", "Александровка",
              "Николаевка", "Алексеевка", "Андреевка", "Васильевка", "Дмитриевка",
              "Сосновка", "Каменка", "Ольховка", "Липовка", "Вишнёвка", "Марьинка",
              "Павловка", "Григорьевка", "Покровка", "Надеждинка", "Рябиновка",
              "Дубровка", "Знаменка", "Калиновка", "Полянка"]
VILLAGES_N = ["Никольское", "Покровское", "Троицкое", "Успенское", "Воскресенское",
              "Богородское", "Знаменское", "Ильинское", "Петровское", "Красное",
              "Матвеево", "Сергеево", "Бородино", "Елизарово", "Заречье", "Подлесье",
              "Загорье", "Поречье", "Дьяково", "Рождествено", "Лукино", "Фомино",
              "Горелово", "Аксёново", "Шарапово", "Жуково", "Тимохово"]
PREFIX_F = ["Новая", "Старая", "Верхняя", "Нижняя", "Большая", "Малая"]
PREFIX_N = ["Новое", "Старое", "Верхнее", "Нижнее", "Большое", "Малое"]
# settlement type word, cumulative probability (for settlements after the fixed ones)
SETTLEMENT_TYPES = [("г", 0.04), ("рп", 0.08), ("пос", 0.18), ("с", 0.52),
                    ("д", 0.95), ("х", 0.98), ("ст-ца", 1.0)]

# street names that go with any type word (genitive nouns)
STREET_ANY = ["Ленина", "Гагарина", "Мира", "Пушкина", "Чехова", "Кирова", "Строителей",
              "Победы", "Космонавтов", "Маяковского", "Горького", "Энтузиастов",
              "Свободы", "Труда", "Дружбы", "Юности", "Героев", "Комсомола",
              "Лермонтова", "Толстого", "Некрасова", "Есенина", "Жукова", "Чкалова",
              "Калинина", "Фрунзе", "Королёва", "Титова", "Ломоносова", "Суворова",
              "Кутузова", "Тургенева", "Островского", "Шевченко", "Циолковского",
              "Матросова", "Урицкого", "Дзержинского", "Кольцова", "Мичурина"]
STREET_ANY_TYPES = ["ул", "ул", "ул", "ул", "пер", "пр-кт", "б-р", "пл", "проезд", "наб"]
STREET_F = ["Садовая", "Лесная", "Центральная", "Школьная", "Полевая", "Молодёжная",
            "Новая", "Речная", "Зелёная", "Солнечная", "Луговая", "Заречная",
            "Советская", "Октябрьская", "Первомайская", "Северная", "Южная",
            "Цветочная", "Берёзовая", "Вишнёвая", "Трудовая", "Рабочая", "Почтовая",
            "Железнодорожная", "Колхозная", "Озёрная", "Кленовая", "Сиреневая",
            "Партизанская", "Пионерская"]
STREET_F_TYPES = ["ул", "ул", "ул", "ул", "ул", "аллея"]
STREET_M = ["Садовый", "Лесной", "Школьный", "Полевой", "Молодёжный", "Речной",
            "Северный", "Южный", "Солнечный", "Почтовый", "Тихий", "Кооперативный",
            "Зелёный", "Заводской", "Кольцевой", "Весенний", "Светлый", "Тупиковый"]
STREET_M_TYPES = ["пер", "пер", "проезд", "туп", "б-р", "пр-кт"]
STREET_N = ["Московское", "Ярославское", "Дмитровское", "Калужское", "Каширское",
            "Рязанское", "Егорьевское", "Старое", "Новорижское", "Волоколамское"]
STREET_N_TYPES = ["ш"]
PLAN_ELEMENTS = [("мкр", "Северный"), ("мкр", "Южный"), ("мкр", "Солнечный"),
                 ("мкр", "Западный"), ("мкр", "Восточный"), ("мкр", "Юбилейный"),
                 ("тер", "СНТ Рассвет"), ("тер", "СНТ Берёзка"), ("тер", "ДНП Лесное"),
                 ("кв-л", "Спортивный"), ("тер", "ГСК Мотор"), ("тер", "Промзона")]
DISTRICTS = ["Раменский", "Дмитровский", "Одинцовский", "Клинский", "Сергиево-Посадский",
             "Пушкинский", "Истринский", "Рузский", "Можайский", "Серпуховский",
             "Коломенский", "Шатурский", "Егорьевский", "Талдомский", "Волоколамский",
             "Лотошинский", "Зарайский", "Каширский", "Ступинский", "Чеховский",
             "Наро-Фоминский", "Ленинский", "Мытищинский", "Щёлковский"]

LEVEL_NAMES = {5: "Город", 6: "Населенный пункт",
               7: "Элемент планировочной структуры",
               8: "Элемент улично-дорожной сети"}
HOUSE_TYPES_CITY = [("Дом", "д."), ("Дом", "д."), ("Дом", "д."), ("Дом", "д."),
                    ("Дом", "д."), ("Здание", "зд."), ("Сооружение", "соор.")]
HOUSE_TYPES_RURAL = [("Дом", "д."), ("Дом", "д."), ("Дом", "д."), ("Владение", "влд."),
                     ("Домовладение", "двлд."), ("Здание", "зд.")]
LETTERS = "АБВГД"

# Fixed content of the first settlements, so tests and demos can rely on it.
# (type, name); index 0 is the region's main settlement.
FIXED_SETTLEMENTS = [
    None,                               # main settlement, from REGIONS
    ("д", "Ёлкино"),                    # starts with Ё
    ("пос", "им. Максима Горького"),    # starts with a lower-case letter
    ("пос", 'Совхоз "Заря"'),           # double quotes
    ("д", "Ивановка"),                  # same name as settlement 5 ...
    ("с", "Ивановка"),                  # ... different object, different type
]
# streets of the main settlement: (level, type, name)
FIXED_STREETS = [
    (8, "ул", "Ленина"),                # the long street (~2 % of all houses)
    (8, "ул", "Лесная"),
    (7, "мкр", "Лесной"),               # level 7: never found by the street search
    (8, "ул", "Ёлочная"),               # starts with Ё
    (8, "ул", "им. Гагарина"),          # starts with a lower-case letter
    (8, "пер", "Садовый"),
    (8, "ул", 'Совхоза "Победа"'),      # double quotes
    (8, "ул", "Садовая; участок 2"),    # semicolon
    (8, "ул", " Набережная"),           # leading blank; its first house is " 1"
]


# ---------------------------------------------------------------------------
# Model
# ---------------------------------------------------------------------------

@dataclass
class Settlement:
    idx: int
    oid: int
    guid: str
    type: str
    name: str
    level_name: str
    district: str | None
    municipal: str | None
    locality: str | None
    settlement_name: str | None
    city_name: str | None
    post_base: int
    duplicate: bool
    plan: list = field(default_factory=list)   # level-7 elements: (type, name)


@dataclass
class Street:
    oid: int
    guid: str
    settlement: Settlement
    level: int
    type: str
    name: str
    planning: str | None
    post: int
    houses: int = 0


@dataclass
class Stats:
    path: str
    region: str
    houses: int
    settlements: int
    city_rows: int
    streets: int
    level7: int
    region_rows: int
    indexes: bool
    seconds: float

    def line(self) -> str:
        return (f"gen_region: {self.path}: region {self.region}, {self.region_rows} region rows, "
                f"{self.settlements} settlements ({self.city_rows} city rows), "
                f"{self.streets} streets ({self.level7} of level 7), {self.houses} houses, "
                f"indexes {'yes' if self.indexes else 'no'}, {self.seconds:.1f} s")


class GenError(Exception):
    """A usage or environment error (reported without a traceback)."""


def _guid(rng: random.Random) -> str:
    h = "%032x" % rng.getrandbits(128)
    return f"{h[0:8]}-{h[8:12]}-4{h[13:16]}-{'89ab'[int(h[16], 16) & 3]}{h[17:20]}-{h[20:32]}"


def _check_code(code: str) -> str:
    if not isinstance(code, str) or not re.fullmatch(r"[0-9]+", code):
        raise GenError(f"region code must be ASCII decimal digits, got {code!r}")
    return code


def region_info(code: str) -> tuple[str, str, str]:
    return REGIONS.get(int(code), (f"Регион {int(code)}", "обл", "Первомайск"))


def province_name(code: str) -> str:
    name, typ, _ = region_info(code)
    return f"{typ} {name}" if typ in ("Респ", "г") else f"{name} {typ}"


def _settlement_name(rng: random.Random, typ: str) -> str:
    if typ == "г":
        return rng.choice(TOWNS)
    if typ in ("рп", "пос"):
        return rng.choice(["Первомайский", "Октябрьский", "Советский", "Лесной",
                           "Заводской", "Юбилейный", "Раздолье", "Рассвет", "Восход"])
    if rng.random() < 0.5:
        name, prefixes = rng.choice(VILLAGES_F), PREFIX_F
    else:
        name, prefixes = rng.choice(VILLAGES_N), PREFIX_N
    if rng.random() < 0.25:
        name = f"{rng.choice(prefixes)} {name}"
    return name


def _street_pool(rng: random.Random) -> list[tuple[str, str]]:
    pool = []
    for n in STREET_ANY:
        pool.append((rng.choice(STREET_ANY_TYPES), n))
    for n in STREET_F:
        pool.append((rng.choice(STREET_F_TYPES), n))
    for n in STREET_M:
        pool.append((rng.choice(STREET_M_TYPES), n))
    for n in STREET_N:
        pool.append(("ш", n))
    return pool


def _street_names(rng: random.Random, count: int, taken: set) -> list[tuple[str, str]]:
    """count distinct (type, name) pairs not in taken (taken is updated)."""
    out = []
    pool = _street_pool(rng)
    rng.shuffle(pool)
    for tn in pool:
        if len(out) == count:
            return out
        if tn not in taken:
            taken.add(tn)
            out.append(tn)
    # big settlements: ordinal adjective streets, then numbered ones
    ordinal = 1
    while len(out) < count and ordinal <= 9:
        for n in STREET_F + STREET_M:
            if len(out) == count:
                break
            if n in STREET_F:
                tn = ("ул", f"{ordinal}-я {n}")
            else:
                tn = ("пер", f"{ordinal}-й {n}")
            if tn not in taken:
                taken.add(tn)
                out.append(tn)
        ordinal += 1
    number = 100
    while len(out) < count:
        number += rng.randint(1, 40)
        tn = ("проезд", f"Проектируемый {number}")
        if tn not in taken:
            taken.add(tn)
            out.append(tn)
    return out


def _house_numbers(rng: random.Random, count: int):
    """count distinct (housenum, add_num_1, add_num_2) of one street."""
    out = []
    num = 0
    while len(out) < count:
        num += 1 if rng.random() < 0.8 else 2
        r = rng.random()
        n = str(num)
        if r < 0.05:
            out.append((f"{num}/{rng.randint(1, 9)}", None, None))
        elif r < 0.14:
            out.append((n, None, None))
            out.append((n + LETTERS[rng.randrange(3)], None, None))
        elif r < 0.24:
            out.append((n, "1", None))
            out.append((n, "2", None))
            if rng.random() < 0.3:
                out.append((n, "3", None))
        elif r < 0.29:
            out.append((n, None, "1"))
            out.append((n, None, "2"))
        elif r < 0.31:
            out.append((n, "1", "1"))
            out.append((n, "1", "2"))
        else:
            out.append((n, None, None))
    del out[count:]
    return out


def _distribute(total: int, weights: list[float], minimum: int = 1) -> list[int]:
    """Split total into len(weights) parts >= minimum, roughly by weight."""
    n = len(weights)
    rest = total - minimum * n
    if rest < 0:
        raise GenError("not enough items to distribute")
    wsum = sum(weights)
    counts = [minimum + int(rest * w / wsum) for w in weights]
    left = total - sum(counts)
    i = 0
    while left > 0:
        counts[i % n] += 1
        left -= 1
        i += 1
    return counts


class _Ids:
    """Increasing object ids with random gaps, unique across the file."""

    def __init__(self, rng: random.Random, start: int):
        self.rng = rng
        self.next = start

    def take(self) -> int:
        self.next += self.rng.randint(1, 97)
        return self.next


class _HouseIds:
    """House ids: a bijection of the house counter onto increasing id slots,
    scrambled within windows of WINDOW houses.  Ids are unique and do not
    follow street or house-number order, while insertion stays close to id
    order (fast inserts into tables keyed by house_object_id)."""

    WINDOW = 65536

    def __init__(self, base: int, total: int):
        self.base = base
        self.total = total
        self.start = -1
        self.size = self.a = self.b = 0

    def __call__(self, h: int) -> int:
        start = h - h % self.WINDOW
        if start != self.start:
            self.start = start
            self.size = n = min(self.WINDOW, self.total - start)
            a = 2654435761
            while math.gcd(a, n) != 1:
                a += 2
            self.a, self.b = a % n, (n // 3) % n
        slot = start + ((h - start) * self.a + self.b) % self.size
        return self.base + slot * 3 + slot % 3


# ---------------------------------------------------------------------------
# Generation
# ---------------------------------------------------------------------------

def _create_schema(con: sqlite3.Connection, indexes: bool) -> None:
    for rel, cols in COLUMNS.items():
        if indexes and rel in ("gar_data_addr", "gar_data_erp"):
            # house_object_id as the rowid: rows are stored in listing order
            cols = [(c, "INTEGER PRIMARY KEY" if c == "house_object_id" else t) for c, t in cols]
        body = ", ".join(f"{c} {t}".rstrip() for c, t in cols)
        con.execute(f"CREATE TABLE {rel} ({body})")


def _insert_sql(rel: str) -> str:
    cols = [c for c, _ in COLUMNS[rel]]
    return f"INSERT INTO {rel} ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})"


def _build_settlements(rng, ids, code, n_settl):
    _, _, main_name = region_info(code)
    districts = list(DISTRICTS)
    rng.shuffle(districts)
    n_distr = max(2, min(len(districts), n_settl // 25))
    districts = districts[:n_distr]
    post_region = 100 + (int(code) * 37) % 590     # first three digits of post codes
    out = []
    for i in range(n_settl):
        if i == 0:
            typ, name = "г", main_name
        elif i < len(FIXED_SETTLEMENTS):
            typ, name = FIXED_SETTLEMENTS[i]
        else:
            r = rng.random()
            typ = next(t for t, p in SETTLEMENT_TYPES if r < p)
            name = _settlement_name(rng, typ)
        d = districts[i % n_distr]
        if i == 0:
            district, municipal = None, f"г.о. {name}"
        elif typ == "г":
            district, municipal = None, f"г.о. {name}"
        elif i == 1 or rng.random() < 0.2:
            district, municipal = None, f"{d} м.р-н"
        else:
            district, municipal = f"{d} р-н", f"{d} м.р-н"
        if typ == "г":
            locality, sname, cname = None, None, name
        elif typ in ("рп", "пос"):
            locality, sname, cname = None, name, None
        else:
            locality = name
            sname = f"сельское поселение {name}" if rng.random() < 0.5 else None
            cname = None
        s = Settlement(
            idx=i, oid=ids.take(), guid=_guid(rng), type=typ, name=name,
            level_name=LEVEL_NAMES[5 if typ == "г" else 6],
            district=district, municipal=municipal, locality=locality,
            settlement_name=sname, city_name=cname,
            post_base=post_region * 1000 + rng.randrange(0, 990),
            duplicate=(i < 2 or rng.random() < 0.15),
        )
        out.append(s)
    return out


def _build_streets(rng, ids, settlements, n_streets):
    n_settl = len(settlements)
    main_share = max(len(FIXED_STREETS), min(3000, int(n_streets * 0.3)))
    weights = [rng.expovariate(1.0) + 0.3 for _ in range(n_settl - 1)]
    per = [main_share] + _distribute(n_streets - main_share, weights, 2)
    streets = []
    gidx = 0
    for s, k in zip(settlements, per):
        taken: set = set()
        planned = []
        if s.idx == 0:
            planned = list(FIXED_STREETS)
            for lvl, t, n in planned:
                taken.add((t, n))
            k -= len(planned)
        plan_slots = sum(1 for _ in range(k) if rng.random() < 0.08)
        if s.idx == 1:
            plan_slots = max(plan_slots, 1)
        elements = list(PLAN_ELEMENTS)
        rng.shuffle(elements)
        for t, n in elements[:min(plan_slots, len(elements))]:
            planned.append((7, t, n))
            taken.add((t, n))
        for t, n in _street_names(rng, k - min(plan_slots, len(elements)), taken):
            planned.append((8, t, n))
        s.plan = [(t, n) for lvl, t, n in planned if lvl == 7]
        for lvl, t, n in planned:
            gidx += 1
            if gidx > len(FIXED_STREETS) and gidx % 1000 == 999:
                # a small deterministic fraction of awkward names (CSV quoting)
                n = [f'{n} "Дубки"', f"{n}; корпус А", f" {n}"][(gidx // 1000) % 3]
            planning = None
            if lvl == 7:
                planning = f"{t} {n}"
            elif s.plan and rng.random() < 0.15:
                pt, pn = rng.choice(s.plan)
                planning = f"{pt} {pn}"
            streets.append(Street(
                oid=ids.take(), guid=_guid(rng), settlement=s, level=lvl, type=t,
                name=n, planning=planning, post=s.post_base + rng.randrange(0, 9)))
    return streets


def _fill(con, rng, code, houses, n_settl, n_streets, extra_regions, id_start):
    ids = _Ids(rng, id_start)
    region_oid = ids.take()
    settlements = _build_settlements(rng, ids, code, n_settl)
    streets = _build_streets(rng, ids, settlements, n_streets)

    # houses per street; the first street of the main settlement is long
    weights = [rng.expovariate(1.0) + 0.2 for _ in streets]
    weights[0] = max(weights[0], 0.02 * sum(weights) / 0.98)
    counts = _distribute(houses, weights, 1)
    for st, c in zip(streets, counts):
        st.houses = c

    # gar_data_region
    name, typ, _ = region_info(code)
    region_rows = [(region_oid, name, typ, _regioncode_value(code))]
    extra_oids = []
    for ec in extra_regions:
        en, et, _ = region_info(ec)
        oid = ids.take()
        extra_oids.append(oid)
        region_rows.append((oid, en, et, _regioncode_value(ec)))
    con.executemany(_insert_sql("gar_data_region"), region_rows)

    # gar_data_city
    city_rows = []
    for s in settlements:
        city_rows.append((code, s.oid, s.type, s.name, "adm"))
        if s.duplicate:
            city_rows.append((code, s.oid, s.type, s.name, "mun"))
    for ec in extra_regions:
        # one settlement of the same name as settlement 4 in every extra region
        city_rows.append((ec, ids.take(), "д", FIXED_SETTLEMENTS[4][1], "adm"))
    con.executemany(_insert_sql("gar_data_city"), city_rows)

    # gar_data_addr and gar_data_erp, one row each per house
    house_id = _HouseIds(ids.next + 1000, houses)
    prov = province_name(code)
    addr_sql, erp_sql = _insert_sql("gar_data_addr"), _insert_sql("gar_data_erp")
    addr, erp = [], []
    rnd = rng.random
    h = 0
    for st in streets:
        s = st.settlement
        city = s.type == "г"
        htypes = HOUSE_TYPES_CITY if city else HOUSE_TYPES_RURAL
        erp_street = st.name if st.level == 8 else None
        level_name = LEVEL_NAMES[st.level]
        common_addr = (code, s.oid, s.guid, s.type, s.name, s.level_name, st.oid, st.guid,
                       st.type, st.name, st.level, level_name)
        common_erp = (prov, s.district, s.municipal, s.locality, s.settlement_name,
                      s.city_name, st.planning, erp_street)
        first_blank = s.idx == 0 and st.name == " Набережная"
        for hn, a1, a2 in _house_numbers(rng, st.houses):
            if first_blank:
                hn, first_blank = " " + hn, False   # the fixed " Набережная" street
            hid = house_id(h)
            if h % 10007 == 10006 and hn != "1":
                hn = " " + hn
            h += 1
            guid = _guid(rng)
            r = rnd()
            post = None if r < 0.06 else (st.post if r < 0.4 else str(st.post))
            htn, hts = htypes[int(rnd() * len(htypes))]
            r = rnd()
            if city:
                apts = None if r < 0.2 else int(4 + r * r * 300)
            else:
                apts = None if r < 0.6 else (0 if r < 0.7 else (1 if r < 0.95 else 2))
            if apts is not None and rnd() < 0.15:
                apts = str(apts)
            addr.append((post,) + common_addr + (hid, guid, htn, hts, hn, a1, a2, 1,
                                                 "кв." if apts else None, None, apts))
            erp.append((code, s.oid, st.oid, hid, guid, hn, a1, a2) + common_erp)
            if len(addr) >= BATCH:
                con.executemany(addr_sql, addr)
                con.executemany(erp_sql, erp)
                addr.clear()
                erp.clear()
    if addr:
        con.executemany(addr_sql, addr)
        con.executemany(erp_sql, erp)
    assert h == houses, (h, houses)
    return {
        "settlements": len(settlements),
        "city_rows": len(city_rows),
        "streets": len(streets),
        "level7": sum(1 for st in streets if st.level == 7),
        "region_rows": len(region_rows),
    }


def _regioncode_value(code: str):
    """regioncode as stored: an INTEGER when the code is canonical decimal
    ("77", "2", "10"), else TEXT ("01", "007")."""
    return int(code) if str(int(code)) == code else code


def _sizes(houses: int) -> tuple[int, int]:
    n_settl = max(len(FIXED_SETTLEMENTS), houses // 300)
    n_streets = max(len(FIXED_STREETS) + 2 * n_settl, houses // 30)
    n_streets = min(n_streets, houses)
    return n_settl, n_streets


def generate(path, region: str = "77", houses: int = 5000, seed: int = 1,
             indexes: bool = False, extra_regions=(), force: bool = False) -> Stats:
    """Write a region database to path and return its Stats.

    Raises FileExistsError when path exists and force is false, GenError on
    bad arguments.  The file is written under a temporary name in the same
    directory and renamed into place, so a failed run leaves no partial file.
    """
    t0 = time.monotonic()
    path = os.fspath(path)
    code = _check_code(str(region))
    extra = [_check_code(str(c)) for c in extra_regions]
    if code in extra or len(set(extra)) != len(extra):
        raise GenError("extra regions must differ from the region and from each other")
    if not isinstance(houses, int) or houses < MIN_HOUSES:
        raise GenError(f"houses must be an integer >= {MIN_HOUSES}")
    if os.path.lexists(path) and not force:
        raise FileExistsError(f"{path} exists (use --force to overwrite)")
    n_settl, n_streets = _sizes(houses)

    rng = random.Random(f"vemora-gar:{code}:{seed}")
    id_start = 1_000_000 + rng.randrange(0, 500_000)

    tmp = f"{path}.tmp-{os.getpid()}"
    for p in (tmp, tmp + "-journal"):
        if os.path.lexists(p):
            os.unlink(p)
    con = sqlite3.connect(tmp, isolation_level=None)
    try:
        con.execute("PRAGMA journal_mode=OFF")
        con.execute("PRAGMA synchronous=OFF")
        con.execute("PRAGMA locking_mode=EXCLUSIVE")
        con.execute("PRAGMA temp_store=MEMORY")
        con.execute("PRAGMA cache_size=-262144")
        con.execute("BEGIN")
        _create_schema(con, indexes)
        counts = _fill(con, rng, code, houses, n_settl, n_streets, extra, id_start)
        if indexes:
            for name, rel, cols in INDEXES:
                con.execute(f"CREATE INDEX {name} ON {rel} ({cols})")
        con.execute("COMMIT")
        if indexes:
            con.execute("ANALYZE")
        con.close()
        os.replace(tmp, path)
    except BaseException:
        con.close()
        for p in (tmp, tmp + "-journal"):
            if os.path.lexists(p):
                os.unlink(p)
        raise
    return Stats(path=path, region=code, houses=houses, indexes=indexes,
                 seconds=time.monotonic() - t0, **counts)


def encrypt(path, binary, key: str, force: bool = False) -> str:
    """Run `binary --encrypt-db path key`; return path + ".enc".

    Refuses an existing .enc unless force (then removes it first), because
    the conversion would add to an existing file.  The key is never printed.
    """
    path = os.path.abspath(os.fspath(path))
    out = path + ".enc"
    if not key:
        raise GenError("no encryption key: give --key or set REGION_DB_KEY")
    if os.path.lexists(out):
        if not force:
            raise FileExistsError(f"{out} exists (use --force to overwrite)")
        os.unlink(out)
    try:
        proc = subprocess.run([os.fspath(binary), "--encrypt-db", path, key],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError as e:
        raise GenError(f"cannot run {binary}: {e.strerror}") from None
    if proc.returncode != 0 or not os.path.isfile(out):
        if os.path.lexists(out):
            os.unlink(out)
        detail = (proc.stderr or proc.stdout).strip().replace(key, "***")
        raise GenError(f"{binary} --encrypt-db failed with status {proc.returncode}: {detail}")
    return out


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------

def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="gen_region.py",
        description="Write a synthetic GAR region database for vemora.")
    p.add_argument("--region", default="77", help="region code, decimal digits (default 77)")
    p.add_argument("--houses", type=int, default=5000,
                   help=f"number of houses, >= {MIN_HOUSES} (default 5000)")
    p.add_argument("--out", help="output path (default ./gar_<code>.sqlite)")
    p.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    p.add_argument("--indexes", action="store_true", help="create indexes and ANALYZE")
    p.add_argument("--extra-regions", default="",
                   help="comma-separated further codes for gar_data_region, e.g. 2,10,01")
    p.add_argument("--encrypt-with", metavar="VEMORA_BINARY",
                   help="afterwards run VEMORA_BINARY --encrypt-db OUT KEY, giving OUT.enc")
    p.add_argument("--key", help="encryption key (default: environment REGION_DB_KEY)")
    p.add_argument("--force", action="store_true", help="overwrite existing output files")
    return p


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    try:
        code = _check_code(args.region)
        extra = [c.strip() for c in args.extra_regions.split(",") if c.strip()]
        out = args.out or f"gar_{code}.sqlite"
        key = None
        if args.encrypt_with:
            key = args.key if args.key is not None else os.environ.get("REGION_DB_KEY", "")
            if not key:
                raise GenError("--encrypt-with needs a key: give --key or set REGION_DB_KEY")
            if os.path.lexists(out + ".enc") and not args.force:
                raise FileExistsError(f"{out}.enc exists (use --force to overwrite)")
        stats = generate(out, code, args.houses, args.seed, args.indexes, extra, args.force)
        if args.encrypt_with:
            t0 = time.monotonic()
            enc = encrypt(out, args.encrypt_with, key, args.force)
            stats.seconds += time.monotonic() - t0
            print(stats.line() + f", encrypted to {enc}", file=sys.stderr)
        else:
            print(stats.line(), file=sys.stderr)
        return 0
    except (GenError, OSError, sqlite3.Error) as e:
        print(f"gen_region: error: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
