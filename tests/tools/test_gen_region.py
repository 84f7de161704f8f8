"""Tests of tools/gen_region.py, the synthetic region database generator.

Run: /usr/bin/python3 -m pytest tests/tools
"""

import os
import pathlib
import sqlite3
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "gen_region.py"
sys.path.insert(0, str(ROOT / "tools"))

import gen_region  # noqa: E402

HOUSES = 600

# Every column the system reads, written out here rather than taken from the
# generator, so a column dropped from the generator is caught.
READ_COLUMNS = {
    "gar_data_region": ["objectid", "name", "typename", "regioncode"],
    "gar_data_city": ["region_code", "city_object_id", "city_type_name", "city_name"],
    "gar_data_addr": [
        "post_index", "region_code", "city_object_id", "city_object_guid", "city_type_name",
        "city_name", "city_level_name", "street_object_id", "street_object_guid",
        "street_type_name", "street_name", "street_level", "street_level_name",
        "house_object_id", "house_object_guid", "house_type_name", "house_type_short_name",
        "housenum", "house_add_num_1", "house_add_num_2", "house_active",
        "apartment_type_short_name", "apartment_number", "apartment_count"],
    "gar_data_erp": [
        "region_code", "city_object_id", "street_object_id", "house_object_id",
        "house_object_guid", "housenum", "house_add_num_1", "house_add_num_2",
        "province_name", "district_name", "municipal_district", "locality_name",
        "settlement_name", "city_name", "planning_structure", "street_name"],
}

# Statements of the search, listing and single-push endpoints, bound with text as the system does.
CITY_SEARCH = (
    "SELECT DISTINCT region_code, city_object_id, city_type_name, city_name "
    "FROM gar_data_city WHERE (? = '' OR region_code = ?) "
    "AND (city_name LIKE ? OR city_name LIKE ? OR city_name LIKE ?) "
    "ORDER BY city_name LIMIT 200")
STREET_SEARCH = (
    "SELECT DISTINCT street_object_id, street_type_name, street_name FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) AND city_object_id = ? "
    "AND (street_name LIKE ? OR street_name LIKE ? OR street_name LIKE ?) "
    "AND street_level = '8' ORDER BY street_name LIMIT 200")
HOUSE_SEARCH = (
    "SELECT house_object_id, house_object_guid, housenum, house_add_num_1, house_add_num_2 "
    "FROM gar_data_erp WHERE (? = '' OR region_code = ?) AND city_object_id = ? "
    "AND street_object_id = ? ORDER BY housenum, house_add_num_1, house_add_num_2 LIMIT ?")
LISTING = (
    "SELECT house_object_id, street_level FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) AND (? = '' OR city_object_id = ?) "
    "AND (? = '' OR street_level = ?) AND (? = '' OR street_object_id = ?) "
    "AND (? = '' OR house_object_guid = ?) ORDER BY house_object_id")
ONE_BY_NUMBERS = (
    "SELECT house_object_guid FROM gar_data_erp WHERE region_code = ? "
    "AND (? = '' OR city_object_id = ?) AND street_object_id = ? AND housenum = ? "
    "AND COALESCE(house_add_num_1, '') = ? AND COALESCE(house_add_num_2, '') = ? LIMIT 1")


def text(v):
    """A column value as the system reads it."""
    return "" if v is None else str(v)


def patterns(q):
    cap = q[:1].upper() + q[1:]
    return (f"%{q}%", f"%{cap}%", f"%{q.upper()}%")


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "indexed"])
def con(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("gen") / "gar_77.sqlite"
    gen_region.generate(path, region="77", houses=HOUSES, seed=7, indexes=request.param,
                        extra_regions=("2", "10", "01"))
    c = sqlite3.connect(path)
    yield c
    c.close()


def test_every_column_vemora_reads_exists_in_a_table(con):
    for rel, cols in READ_COLUMNS.items():
        kind = con.execute("SELECT type FROM sqlite_master WHERE name = ?", (rel,)).fetchone()
        assert kind == ("table",), rel
        have = {r[1] for r in con.execute(f"PRAGMA table_info({rel})")}
        assert set(cols) <= have, (rel, set(cols) - have)


def test_addr_and_erp_describe_the_same_houses(con):
    key = ("house_object_id, house_object_guid, region_code, city_object_id, street_object_id, "
           "housenum, house_add_num_1, house_add_num_2")
    addr = con.execute(f"SELECT {key} FROM gar_data_addr ORDER BY house_object_id").fetchall()
    erp = con.execute(f"SELECT {key} FROM gar_data_erp ORDER BY house_object_id").fetchall()
    assert len(addr) == HOUSES
    assert addr == erp
    assert len({r[0] for r in addr}) == HOUSES and len({r[1] for r in addr}) == HOUSES
    # house numbers identify a house within its street (single push by numbers)
    assert len({(r[4], r[5], r[6] or "", r[7] or "") for r in addr}) == HOUSES

    # the pushed city name is the settlement name of gar_data_addr; level-7
    # elements are pushed as the area, streets as the street
    bad = con.execute(
        "SELECT count(*) FROM gar_data_addr a JOIN gar_data_erp e USING (house_object_id) "
        "WHERE COALESCE(e.locality_name, e.settlement_name, e.city_name) IS NOT a.city_name "
        "OR (a.street_level = 8 AND e.street_name IS NOT a.street_name) "
        "OR (a.street_level = 7 AND e.planning_structure IS NOT "
        "    a.street_type_name || ' ' || a.street_name)").fetchone()[0]
    assert bad == 0

    # each settlement and street has one id, guid and name everywhere
    assert con.execute(
        "SELECT count(*) FROM (SELECT city_object_id FROM gar_data_addr GROUP BY city_object_id "
        "HAVING count(DISTINCT city_object_guid) > 1 OR count(DISTINCT city_name) > 1)"
    ).fetchone()[0] == 0
    assert con.execute(
        "SELECT count(*) FROM (SELECT street_object_id FROM gar_data_addr "
        "GROUP BY street_object_id HAVING count(DISTINCT street_object_guid) > 1 "
        "OR count(DISTINCT city_object_id) > 1 OR count(DISTINCT street_name) > 1)"
    ).fetchone()[0] == 0
    missing = con.execute(
        "SELECT count(*) FROM (SELECT DISTINCT city_object_id, city_type_name, city_name "
        "FROM gar_data_addr) a WHERE NOT EXISTS (SELECT 1 FROM gar_data_city c "
        "WHERE c.city_object_id = a.city_object_id AND c.city_name = a.city_name "
        "AND c.city_type_name = a.city_type_name AND c.region_code = '77')").fetchone()[0]
    assert missing == 0


def test_the_search_statements_find_rows_with_text_parameters(con):
    regions = [text(r[0]) for r in con.execute(
        "SELECT regioncode FROM gar_data_region ORDER BY CAST(regioncode AS INTEGER), regioncode")]
    assert regions == ["01", "2", "10", "77"]

    # settlement search: "ёлк" finds "Ёлкино" through the capitalised pattern;
    # its duplicate row collapses under DISTINCT
    assert con.execute("SELECT count(*) FROM gar_data_city WHERE city_name = 'Ёлкино'"
                       ).fetchone()[0] == 2
    found = con.execute(CITY_SEARCH, ("77", "77") + patterns("ёлк")).fetchall()
    assert [r[3] for r in found] == ["Ёлкино"]
    # the region filter is text; the extra regions hold one "Ивановка" each
    assert len(con.execute(CITY_SEARCH, ("77", "77") + patterns("Ивановка")).fetchall()) == 2
    assert len(con.execute(CITY_SEARCH, ("", "") + patterns("Ивановка")).fetchall()) == 5

    # street search in the main settlement: level 7 "мкр Лесной" is skipped
    city = text(con.execute("SELECT city_object_id FROM gar_data_city WHERE city_name = 'Москва'"
                            ).fetchone()[0])
    assert con.execute("SELECT count(*) FROM gar_data_addr WHERE city_object_id = ? "
                       "AND street_name = 'Лесной' AND street_level = 7", (city,)).fetchone()[0] > 0
    streets = con.execute(STREET_SEARCH, ("77", "77", city) + patterns("лес")).fetchall()
    assert [r[2] for r in streets] == ["Лесная"]

    # house search and single lookups, ids bound as text
    street = text(streets[0][0])
    houses = con.execute(HOUSE_SEARCH, ("77", "77", city, street, 5000)).fetchall()
    n = con.execute("SELECT count(*) FROM gar_data_addr WHERE street_name = 'Лесная'").fetchone()[0]
    assert len(houses) == n > 0
    hid, guid, num, add1, add2 = houses[0]
    assert con.execute(ONE_BY_NUMBERS, ("77", city, city, street, num, text(add1), text(add2))
                       ).fetchone() == (guid,)
    assert con.execute("SELECT house_object_guid FROM gar_data_erp WHERE region_code = ? "
                       "AND house_object_id = ? LIMIT 1", ("77", text(hid))).fetchone() == (guid,)

    # listing: street level bound as text, single house by GUID
    rows = con.execute(LISTING, ("77", "77", "", "", "8", "8", "", "", "", "")).fetchall()
    level8 = con.execute("SELECT count(*) FROM gar_data_addr WHERE street_level = 8").fetchone()[0]
    assert len(rows) == level8 < HOUSES and all(r[1] == 8 for r in rows)
    assert con.execute(LISTING, ("", "", "", "", "", "", "", "", guid, guid)).fetchall() == [
        (hid, 8)]


def test_optional_values_are_sometimes_null_and_numbers_sometimes_integers(con):
    def kinds(rel, col):
        return {r[0] for r in con.execute(f"SELECT DISTINCT typeof({col}) FROM {rel}")}

    for col in ("house_add_num_1", "house_add_num_2"):
        assert kinds("gar_data_erp", col) == {"null", "text"}
    for col in ("post_index", "apartment_count"):
        assert kinds("gar_data_addr", col) == {"null", "integer", "text"}
    assert kinds("gar_data_region", "regioncode") == {"integer", "text"}
    assert "null" in kinds("gar_data_erp", "planning_structure")
    assert "null" in kinds("gar_data_erp", "locality_name")
    assert con.execute("SELECT count(*) FROM gar_data_erp WHERE district_name IS NULL "
                       "AND municipal_district IS NOT NULL").fetchone()[0] > 0
    # each alternative of the pushed city name is the first non-NULL one somewhere
    firsts = {r[0] for r in con.execute(
        "SELECT CASE WHEN locality_name IS NOT NULL THEN 'locality' "
        "WHEN settlement_name IS NOT NULL THEN 'settlement' ELSE 'city' END FROM gar_data_erp")}
    assert firsts == {"locality", "settlement", "city"}
    # corpus and building numbers, letters and fractions
    nums = [r[0] for r in con.execute("SELECT housenum FROM gar_data_erp")]
    assert any(n[-1] in "АБВ" for n in nums) and any("/" in n for n in nums)


def test_awkward_names_for_search_and_csv_are_present(con):
    cities = [r[0] for r in con.execute("SELECT DISTINCT city_name FROM gar_data_city")]
    streets = [r[0] for r in con.execute("SELECT DISTINCT street_name FROM gar_data_addr")]
    for names in (cities, streets):
        assert any(n.startswith("Ё") for n in names)
        assert any(n[0].islower() for n in names)
        assert any('"' in n for n in names)
    assert any(";" in n for n in streets) and any(n.startswith(" ") for n in streets)
    assert con.execute("SELECT count(*) FROM gar_data_erp WHERE housenum = ' 1'").fetchone()[0] == 1
    # awkward names stay a small fraction
    odd = sum(1 for n in streets if ";" in n or '"' in n or n.startswith(" "))
    assert odd <= 3 + len(streets) // 500


def dump(path):
    c = sqlite3.connect(path)
    try:
        return list(c.iterdump())
    finally:
        c.close()


def test_same_seed_gives_the_same_data(tmp_path):
    a, b, c = tmp_path / "a.sqlite", tmp_path / "b.sqlite", tmp_path / "c.sqlite"
    gen_region.generate(a, region="50", houses=300, seed=3)
    gen_region.generate(b, region="50", houses=300, seed=3)
    gen_region.generate(c, region="50", houses=300, seed=4)
    assert dump(a) == dump(b)
    assert dump(a) != dump(c)


def run_tool(*args, env=None):
    e = {k: v for k, v in os.environ.items() if k != "REGION_DB_KEY"}
    e.update(env or {})
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], env=e,
                          capture_output=True, text=True, timeout=120)


def test_existing_output_needs_force(tmp_path):
    out = tmp_path / "gar_77.sqlite"
    assert run_tool("--houses", 100, "--out", out).returncode == 0
    before = out.read_bytes()

    again = run_tool("--houses", 100, "--seed", 2, "--out", out)
    assert again.returncode != 0 and "exists" in again.stderr
    assert out.read_bytes() == before
    with pytest.raises(FileExistsError):
        gen_region.generate(out, houses=100, seed=2)
    assert out.read_bytes() == before

    forced = run_tool("--houses", 100, "--seed", 2, "--out", out, "--force")
    assert forced.returncode == 0, forced.stderr
    assert out.read_bytes() != before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["gar_77.sqlite"]


def test_default_output_name_and_summary_line(tmp_path):
    e = {k: v for k, v in os.environ.items() if k != "REGION_DB_KEY"}
    r = subprocess.run([sys.executable, str(TOOL), "--region", "07", "--houses", "100"],
                       cwd=tmp_path, env=e, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "gar_07.sqlite").is_file()
    assert len(r.stderr.strip().splitlines()) == 1 and "100 houses" in r.stderr
    c = sqlite3.connect(tmp_path / "gar_07.sqlite")
    try:
        assert c.execute("SELECT regioncode, typeof(regioncode) FROM gar_data_region"
                         ).fetchall() == [("07", "text")]
        assert {r[0] for r in c.execute("SELECT DISTINCT region_code FROM gar_data_erp")} == {"07"}
    finally:
        c.close()


FAKE_VEMORA = """#!/usr/bin/python3
import json, shutil, sys
with open(sys.argv[0] + ".args", "w") as f:
    json.dump(sys.argv[1:], f)
shutil.copyfile(sys.argv[2], sys.argv[2] + ".enc")
"""


def test_encrypt_with_runs_the_binary_and_needs_a_key(tmp_path):
    fake = tmp_path / "vemora"
    fake.write_text(FAKE_VEMORA)
    fake.chmod(0o755)
    out = tmp_path / "gar_77.sqlite"

    nokey = run_tool("--houses", 100, "--out", out, "--encrypt-with", fake)
    assert nokey.returncode != 0 and "REGION_DB_KEY" in nokey.stderr
    assert not out.exists()

    key = "it's a key"
    r = run_tool("--houses", 100, "--out", out, "--encrypt-with", fake, env={"REGION_DB_KEY": key})
    assert r.returncode == 0, r.stderr
    assert key not in r.stderr
    import json
    assert json.loads((tmp_path / "vemora.args").read_text()) == [
        "--encrypt-db", str(out.resolve()), key]
    assert (tmp_path / "gar_77.sqlite.enc").read_bytes() == out.read_bytes()

    # --key wins over the environment; an existing .enc needs --force
    r = run_tool("--houses", 100, "--out", out, "--force", "--encrypt-with", fake,
                 "--key", "other", env={"REGION_DB_KEY": key})
    assert r.returncode == 0, r.stderr
    assert json.loads((tmp_path / "vemora.args").read_text())[2] == "other"
    out.unlink()
    r = run_tool("--houses", 100, "--out", out, "--encrypt-with", fake, "--key", "k")
    assert r.returncode != 0 and ".enc exists" in r.stderr
