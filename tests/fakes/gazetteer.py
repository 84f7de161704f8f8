"""The addresses of region files, each with a fixed point: what the geocoder stand-ins answer in
region mode (control action "region" of yandex.py and nominatim.py), and the points the UserSide
seeding gives to houses that already carry coordinates.

An address is known when its text names a house of a loaded region file. Texts are compared by
their key: the words in order, lower case, without "Россия", punctuation and the short type words
that the Nominatim client strips ("г", "ул", "д", "корп", ...). So the Yandex query
"Россия, г Москва, ул Ленина, д. 5", its Nominatim form "Москва, Ленина, 5" and the backfill's
"Россия, г Москва, ул Ленина, д. 5" built from the ERP's full name all find the same house. The
form the CSV listing with coordinates sends, "Россия, г Москва, ул Ленина, д. 5" built from the
listing's own columns (settlement and street with their type words, no province or district), is
known too, and finds the same house with the same point.

Points are deterministic: a settlement's centre follows from the region code and the settlement's
GAR id, a house lies within about a kilometre of it, and the same files always give the same
points. One house in `miss_every` (chosen by a hash of its address, so always the same ones, in
every form of the address) is not found, like the houses a real geocoder does not know. Of the
others, one in `street_every` (0: none) is found only as its street: the answer names the street
level and carries the street's point, as a real geocoder answers for a house it does not know.
"""

import collections
import functools
import hashlib
import os
import re
import sqlite3

from common import ControlError

# Words that never count: the country, and the type words the Nominatim query cleaner removes.
IGNORED_WORDS = {"россия", "г", "ул", "д", "корп", "стр", "пос", "с", "дер", "пер", "пр-кт",
                 "б-р", "кв"}
WORD = re.compile(r"[\w/-]+")

# The houses of a region file: ids, and the address columns as vemora reads a row for the ERP
# push.
HOUSE_FIELDS = ("region_code", "city_object_id", "street_object_id", "house_object_id",
                "province", "district", "city", "area", "street", "house", "block", "building")
HOUSES_SQL = ("SELECT region_code, city_object_id, street_object_id, house_object_id, "
              "province_name, COALESCE(district_name, municipal_district), "
              "COALESCE(locality_name, settlement_name, city_name), planning_structure, "
              "street_name, housenum, house_add_num_1, house_add_num_2 "
              "FROM gar_data_erp ORDER BY house_object_id")
# The columns the CSV listing builds its geocoder query from, per house.
LISTING_SQL = ("SELECT house_object_id, city_type_name, city_name, street_type_name, street_name, "
               "housenum, house_add_num_1, house_add_num_2 FROM gar_data_addr")

# What a region-mode geocoder answers: the level ("house" or "road", the stand-ins' "match") and
# the point.
Found = collections.namedtuple("Found", "match lat lon")


def address_key(text):
    words = (w.lower() for w in WORD.findall(text or ""))
    return " ".join(w for w in words if w.strip("-/") and w not in IGNORED_WORDS)


def house_address(province, district, city, area, street, house, block="", building=""):
    """The address text of one house row, in the form vemora geocodes it: country, province,
    district, settlement, planning structure (left out when it equals the street), street, and
    "д. N, корп. B, стр. S"."""
    clean = [(v or "").strip() for v in (province, district, city, area, street, house, block,
                                         building)]
    province, district, city, area, street, house, block, building = clean
    if area and street and area.lower() == street.lower():
        area = ""
    label = f"д. {house}" + (f", корп. {block}" if block else "") + \
        (f", стр. {building}" if building else "")
    return ", ".join(p for p in ("Россия", province, district, city, area, street) if p) + \
        ", " + label


def listing_address(city_type, city, street_type, street, house, block="", building=""):
    """The address text the CSV listing with coordinates geocodes for one house: "Россия", the
    settlement and the street each after its type word, and "д. N, корп. B, стр. S"."""
    def joined(*words):
        return " ".join(w.strip() for w in words if w and w.strip())

    parts = ["Россия"] + [p for p in (joined(city_type, city), joined(street_type, street)) if p]
    house, block, building = ((v or "").strip() for v in (house, block, building))
    labels = [f"д. {house}"] + ([f"корп. {block}"] if block else []) + \
        ([f"стр. {building}"] if building else [])
    return ", ".join(parts + labels)


def _unit(*parts):
    """Two numbers in [-1, 1) from a hash of the parts."""
    digest = hashlib.sha256("\x1f".join(map(str, parts)).encode()).digest()
    a = int.from_bytes(digest[:8], "big") / 2 ** 64
    b = int.from_bytes(digest[8:16], "big") / 2 ** 64
    return 2 * a - 1, 2 * b - 1


def house_point(region, city_id, key):
    """The fixed point of a house: latitude, longitude rounded to 6 decimals."""
    u, v = _unit("region", region)
    lat, lon = 55 + 5 * u, 45 + 12 * v
    u, v = _unit("city", region, city_id)
    lat, lon = lat + 0.4 * u, lon + 0.6 * v
    u, v = _unit("house", key)
    return round(lat + 0.01 * u, 6), round(lon + 0.015 * v, 6)


def _one_in(every, *parts):
    if every <= 0:
        return False
    digest = hashlib.sha256("\x1f".join(parts).encode()).digest()
    return int.from_bytes(digest[:8], "big") % every == 0


def is_missed(key, miss_every):
    return _one_in(miss_every, key)


def is_street_level(key, street_every):
    return _one_in(street_every, "street", key)


def region_houses(path):
    """Every house of a plain region file: a dict of HOUSE_FIELDS, in house id order."""
    con = sqlite3.connect(f"file:{os.fspath(path)}?mode=ro", uri=True)
    try:
        return [dict(zip(HOUSE_FIELDS, row)) for row in con.execute(HOUSES_SQL)]
    finally:
        con.close()


def house_text(h):
    return house_address(h["province"], h["district"], h["city"], h["area"], h["street"],
                         h["house"], h["block"], h["building"])


def point_of(h):
    """The fixed point of one house of region_houses()."""
    return house_point(str(h["region_code"]), h["city_object_id"], address_key(house_text(h)))


def street_point_of(h):
    """The fixed point of the street of one house of region_houses() (of the settlement, for a
    house without a street)."""
    return house_point(str(h["region_code"]), h["city_object_id"],
                       "street " + address_key(h["street"] or ""))


def listing_texts(path):
    """house_object_id -> the CSV listing's address text, for every house of a plain region file
    with a house number."""
    con = sqlite3.connect(f"file:{os.fspath(path)}?mode=ro", uri=True)
    try:
        return {row[0]: listing_address(*row[1:]) for row in con.execute(LISTING_SQL)
                if row[5] and str(row[5]).strip()}
    finally:
        con.close()


class Gazetteer:
    def __init__(self, places, miss_every, street_every):
        self.places = places  # address key -> (the house's own key, its point, its street's point)
        self.miss_every = miss_every
        self.street_every = street_every

    def locate(self, text):
        """The Found answer for the house the text names, or None when it is unknown or missed."""
        place = self.places.get(address_key(text))
        if place is None:
            return None
        key, point, street_point = place
        if is_missed(key, self.miss_every):
            return None
        if is_street_level(key, self.street_every):
            return Found("road", *street_point)
        return Found("house", *point)


@functools.lru_cache(maxsize=8)
def _load(files, miss_every, street_every):
    places = {}
    for path in files:
        listing = listing_texts(path)
        for h in region_houses(path):
            key = address_key(house_text(h))
            place = (key, point_of(h), street_point_of(h))
            places.setdefault(key, place)
            if h["house_object_id"] in listing:
                places.setdefault(address_key(listing[h["house_object_id"]]), place)
    return Gazetteer(places, miss_every, street_every)


def load(files, miss_every=7, street_every=0):
    """The gazetteer of these plain region files; both geocoder stand-ins share one per set of
    files."""
    return _load(tuple(os.path.abspath(os.fspath(f)) for f in files), int(miss_every),
                 int(street_every))


def from_control(payload):
    """The gazetteer a geocoder's "region" control action asks for; None when it names no file."""
    files = payload.get("files") or []
    if not isinstance(files, list):
        raise ControlError('"files" is a list of region file paths')
    missing = [f for f in files if not os.path.isfile(f)]
    if missing:
        raise ControlError(f"no such region file: {missing[0]}")
    if not files:
        return None
    return load(files, payload.get("miss_every", 7), payload.get("street_every", 0))
