"""Tests of the stand-ins' region mode: geocoders answering from a region file, the UserSide tree
seeded from one, distribution entries generated on demand."""

import hashlib
import json
import os
import sys
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

import gazetteer
from userside import region_sample

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
import gen_region  # noqa: E402

BINARY = Path(os.environ.get("VEMORA_BINARY", REPO / "build" / "vemora"))


@pytest.fixture(scope="module")
def region(tmp_path_factory):
    path = tmp_path_factory.mktemp("region") / "gar_77.sqlite"
    gen_region.generate(str(path), region="77", houses=600)
    return path


def get_json(url):
    with urllib.request.urlopen(url, timeout=5) as resp:
        return json.loads(resp.read())


def yandex_point(fake, query):
    answer = get_json(fake.yandex_url + "?" + urllib.parse.urlencode(
        {"apikey": "k", "format": "json", "geocode": query}))
    members = answer["response"]["GeoObjectCollection"]["featureMember"]
    if not members:
        return None
    lon, lat = members[0]["GeoObject"]["Point"]["pos"].split()
    return float(lat), float(lon)


def yandex_level(fake, query):
    answer = get_json(fake.yandex_url + "?" + urllib.parse.urlencode(
        {"apikey": "k", "format": "json", "geocode": query}))
    meta = answer["response"]["GeoObjectCollection"]["featureMember"][0]["GeoObject"][
        "metaDataProperty"]["GeocoderMetaData"]
    return meta["precision"], meta["kind"]


def nominatim_class(fake, query):
    places = get_json(fake.nominatim_url + "/search?" + urllib.parse.urlencode(
        {"q": query, "format": "json"}))
    return places[0]["class"]


def nominatim_point(fake, query):
    places = get_json(fake.nominatim_url + "/search?" + urllib.parse.urlencode(
        {"q": query, "format": "json"}))
    return (float(places[0]["lat"]), float(places[0]["lon"])) if places else None


def test_one_house_has_one_key_in_every_form_vemora_sends():
    push = gazetteer.house_address("г Москва", None, "Москва", "мкр Южный", "ул Ленина", " 5",
                                   "1", None)
    assert push == "Россия, г Москва, Москва, мкр Южный, ул Ленина, д. 5, корп. 1"
    same = ["Москва, Москва, мкр Южный, Ленина, 5, 1",                           # Nominatim form
            "Россия, г Москва, Москва, мкр Южный, ул Ленина, д. 5, корп. 1"]     # backfill form
    assert {gazetteer.address_key(t) for t in same} == {gazetteer.address_key(push)}
    assert gazetteer.address_key(push) != gazetteer.address_key(push.replace("д. 5", "д. 7"))
    # a planning structure named like the street is left out, as vemora leaves it out
    assert gazetteer.house_address("обл X", "", "Y", "Лесная", "лесная", "1") == \
        "Россия, обл X, Y, лесная, д. 1"


def test_gazetteer_knows_every_house_with_a_fixed_point_and_misses_some(region):
    houses = gazetteer.region_houses(region)
    found = gazetteer.load([region]).locate
    points = [found(gazetteer.house_text(h)) for h in houses]
    missed = points.count(None)
    assert 0.08 < missed / len(houses) < 0.22           # about one in seven
    assert points == [found(gazetteer.house_text(h)) for h in houses]
    assert {p.match for p in points if p} == {"house"}   # no street-level answers unless asked
    hit = next(h for h, p in zip(houses, points) if p)
    assert found(gazetteer.house_text(hit)) == ("house", *gazetteer.point_of(hit))
    assert found("Россия, г Нигде, ул Никакая, д. 1") is None
    assert all(p for p in map(gazetteer.load([region], miss_every=0).locate,
                              map(gazetteer.house_text, houses)))


def test_every_form_of_an_address_gets_the_same_answer(region):
    """The push, Nominatim and backfill forms, and the CSV listing's own: one house, one answer,
    missed or found only as its street alike in every form."""
    houses = {h["house_object_id"]: h for h in gazetteer.region_houses(region)}
    listing = gazetteer.listing_texts(region)
    locate = gazetteer.load([region], street_every=5).locate
    answers = {hid: locate(gazetteer.house_text(houses[hid])) for hid in listing}
    assert {hid: locate(text) for hid, text in listing.items()} == answers
    # the listing's texts are a form of their own, not another spelling of the push form
    assert all(gazetteer.address_key(t) != gazetteer.address_key(gazetteer.house_text(houses[hid]))
               for hid, t in listing.items())
    found = [a for a in answers.values() if a]
    roads = [a for a in found if a.match == "road"]
    assert 0.1 < len(roads) / len(found) < 0.3             # about one in five
    # the street's point, shared by the street's houses, away from each house's own
    hid, road = next((hid, a) for hid, a in answers.items() if a and a.match == "road")
    assert (road.lat, road.lon) == gazetteer.street_point_of(houses[hid])
    assert (road.lat, road.lon) != gazetteer.point_of(houses[hid])
    # a listing text looks like what vemora sends: "Россия, <type> <settlement>, <type> <street>, д. N"
    text = next(t for t in listing.values() if ", д. " in t)
    assert text.startswith("Россия, ") and text.count(", ") >= 2


def test_geocoders_answer_from_the_region(fake, region):
    fake.geocoders_region([region], street_every=4)
    houses = gazetteer.region_houses(region)
    locate = gazetteer.load([region], street_every=4).locate
    hit = next(h for h in houses if (locate(gazetteer.house_text(h)) or ("",))[0] == "house")
    road = next(h for h in houses if (locate(gazetteer.house_text(h)) or ("",))[0] == "road")
    miss = next(h for h in houses if not locate(gazetteer.house_text(h)))
    text = gazetteer.house_text(hit)
    assert yandex_point(fake, text) == nominatim_point(fake, text[len("Россия, "):]) \
        == gazetteer.point_of(hit)
    assert yandex_level(fake, text) == ("exact", "house")
    text = gazetteer.house_text(road)
    assert yandex_point(fake, text) == nominatim_point(fake, text[len("Россия, "):]) \
        == gazetteer.street_point_of(road)
    assert yandex_level(fake, text) == ("street", "street")
    assert nominatim_class(fake, text) == "highway"
    assert yandex_point(fake, gazetteer.house_text(miss)) is None
    assert nominatim_point(fake, gazetteer.house_text(miss)) is None
    fake.yandex_answer(text, lat=1.5, lon=2.5)          # the answer table still comes first
    assert yandex_point(fake, text) == (1.5, 2.5)
    fake.geocoders_region([])
    assert nominatim_point(fake, text) is None


def test_userside_seeded_from_a_region_is_what_a_push_would_find(fake, region):
    summary = fake.userside_seed_region(region, settlements=2, streets=3, houses=4)
    tree = fake.userside_tree()
    assert len(summary["cities"]) == len(tree["city"]) == 2
    assert summary["streets"] == len(tree["street"]) >= 4
    sample = region_sample(gazetteer.region_houses(region), 2, 3, 4)
    assert summary["houses"] == len(tree["house"]) == len(sample) >= 12
    assert summary["with_coord"] == len(sample[::3])
    assert summary["with_customers"] == len(sample[1::2])
    by_key = {gazetteer.address_key(gazetteer.house_text(h)): h for h in sample}
    for house in tree["house"]:
        # the ERP's full name is the address vemora would send for the GAR house
        gar = by_key[gazetteer.address_key("Россия, " + house["full_name"])]
        if house["coord"]:
            assert house["coord"] == "%s,%s" % gazetteer.point_of(gar)
    assert sum(h["customers"] for h in tree["house"]) == len(sample[1::2])
    assert {p["name"] for p in tree["province"]} == {"г Москва"}


@pytest.mark.parametrize("encrypted", [False, True])
def test_distribution_generates_a_region_on_demand(fake, tmp_path, encrypted):
    if encrypted and not BINARY.exists():
        pytest.skip("needs build/vemora for the encryption")
    fake.dist_catalogue("K", [fake.region_entry("77", data=b"old")])
    made = fake.dist_generate("K", "50", tmp_path, houses=60, encrypted=encrypted,
                              region_key="rk", binary=str(BINARY), updated_at="2026-12-01")
    data = Path(made["path"]).read_bytes()
    assert made["path"].endswith(".sqlite.enc" if encrypted else ".sqlite")
    assert made["sha256"] == hashlib.sha256(data).hexdigest() and made["size"] == len(data)
    req = urllib.request.Request(fake.dist_url + "/api/distribution/regions",
                                 headers={"X-API-Key": "K"})
    with urllib.request.urlopen(req, timeout=5) as resp:
        catalogue = json.loads(resp.read())
    assert [e["region_code"] for e in catalogue] == ["77", "50"]
    assert catalogue[1] == {"region_code": "50", "region_name": "Московская обл",
                            "encrypted": encrypted, "size_bytes": len(data),
                            "updated_at": "2026-12-01", "sha256": made["sha256"],
                            "download_url": "/api/distribution/files/50"}
    req = urllib.request.Request(fake.dist_url + "/api/distribution/files/50",
                                 headers={"X-API-Key": "K"})
    with urllib.request.urlopen(req, timeout=5) as resp:
        assert resp.read() == data
        assert resp.headers["X-Encrypted"] == ("1" if encrypted else "0")
        assert resp.headers["X-SHA256"] == made["sha256"]
    fake.dist_generate("K", "50", tmp_path, houses=60, seed=2)      # replaces the entry
    with urllib.request.urlopen(urllib.request.Request(
            fake.dist_url + "/api/distribution/regions", headers={"X-API-Key": "K"})) as resp:
        assert [e["region_code"] for e in json.loads(resp.read())] == ["77", "50"]
