// The pure parts of the coordinate backfill: which street a house hangs under, the merge of a
// street's two house lists, the coordinates rule, the geocoder query text and the progress
// answer.

#include <gtest/gtest.h>

#include "backfill/backfill_houses.h"
#include "backfill/backfill_progress.h"
#include "erp/address_writer.h"

using namespace vemora;

// Ids are compared by value and not by form, so 12, " 12 " and 12.0 each match the street text
// "12", while 120 does not. A house also belongs to a street listed in its parent_ids array, even
// when parent_id names another one: 7 with [3, "12"] hangs under 12. An empty street id turns the
// filter off.
TEST(BackfillHouses, AttachedToStreet) {
  struct Case {
    const char* house;
    const char* street;
    bool want;
  } cases[] = {
      {R"({"parent_id": 12})", "12", true},
      {R"({"parent_id": " 12 "})", "12", true},
      {R"({"parent_id": 12.0})", "12", true},
      {R"({"parent_id": 7, "parent_ids": [3, "12"]})", "12", true},
      {R"({"parent_ids": [3, 12.0]})", "12", true},
      {R"({"parent_id": 7, "parent_ids": [3, 5]})", "12", false},
      {R"({"parent_ids": {"a": 12}})", "12", false},  // not an array
      {R"({"parent_ids": "12"})", "12", false},
      {R"({"parent_id": 120})", "12", false},
      {R"({})", "12", false},
      {R"({})", "", true},  // no street: every house
  };
  for (const auto& c : cases) {
    EXPECT_EQ(erpHouseAttachedToStreet(Json::parse(c.house), c.street), c.want) << c.house << " / " << c.street;
  }
  // The third house has no parent_id and stays through its parent_ids alone; the second hangs
  // under 13 and must go.
  std::vector<Json> houses = {Json{{"id", 1}, {"parent_id", 12}}, Json{{"id", 2}, {"parent_id", 13}},
                              Json{{"id", 3}, {"parent_ids", {12}}}};
  // The filter works on the vector itself and keeps the order of what stays, so id 3 moves up from
  // index 2 to index 1.
  filterHousesForStreet(houses, "12");
  ASSERT_EQ(houses.size(), 2u);
  EXPECT_EQ(houses[0]["id"], 1);
  EXPECT_EQ(houses[1]["id"], 3);
}

// A house is known by its building_id, and by its id when the building_id is missing or blank. So
// "200" repeats 200 although the ids are 9 and 2, 100.0 repeats 100, and {"id": 3, "building_id":
// ""} repeats {"id": 3}. Houses with neither, such as {"n": "a"} and {"n": "b"}, cannot be matched
// and both stay. A repeat inside the second list, here 400, is dropped as well.
TEST(BackfillHouses, MergeKeepsTheFirstOfEachBuildingThenTheRestInOrder) {
  auto list = [](const char* text) { return Json::parse(text).get<std::vector<Json>>(); };
  auto merged = mergeStreetHouses(
      list(R"([{"id": 1, "building_id": 100}, {"id": 2, "building_id": 200}, {"id": 3}, {"n": "a"}])"),
      list(R"([{"id": 9, "building_id": "200"}, {"id": 3, "building_id": ""}, {"id": 4, "building_id": 400},
               {"n": "b"}, {"id": 1, "building_id": 100.0}, {"id": 4, "building_id": 400}])"));
  std::vector<Json> want = list(
      R"([{"id": 1, "building_id": 100}, {"id": 2, "building_id": 200}, {"id": 3}, {"n": "a"},
          {"id": 4, "building_id": 400}, {"n": "b"}])");
  EXPECT_EQ(merged, want);
}

// The second argument of houseHasCoordinates asks for a polygon instead of a mere point. An array
// counts as a polygon when its first element is itself an array of at least two numbers, so
// [[55.7, 37.6]] is enough and [[55.7]] is not, though it still counts as a point.
TEST(BackfillHouses, HasCoordinates) {
  struct Case {
    const char* coordinates;
    bool point, polygon;
  } cases[] = {
      {"[[55.7, 37.6]]", true, true},
      {"[[55.7, 37.6], [55.8, 37.7]]", true, true},
      {"[55.7, 37.6]", true, false},  // a point is not a polygon
      {"[[55.7]]", true, false},      // a first element of one number
      {"[[]]", true, false},
      {"[\"x\"]", true, false},
      {"[]", false, false},
      {"null", false, false},
      // A form this reader does not know is kept, never overwritten; only "nothing" is empty.
      {"\"55.7,37.6\"", true, true},
      {"\"55,37\"", true, true},
      {"{\"lat\": 55.7}", true, true},
      {"55.7", true, true},
      {"\" \\t\"", false, false},
      {"\"\"", false, false},
      {"{}", false, false},
      {"false", false, false},
  };
  for (const auto& c : cases) {
    Json house{{"building_id", 1}, {"coordinates", Json::parse(c.coordinates)}};
    EXPECT_EQ(houseHasCoordinates(house, false), c.point) << c.coordinates;
    EXPECT_EQ(houseHasCoordinates(house, true), c.polygon) << c.coordinates;
  }
  // A house without the coordinates member is treated like one holding null.
  EXPECT_FALSE(houseHasCoordinates(Json{{"building_id", 1}}, false));
}

// The prefix and the name are joined with ", ", then ", ," becomes ", " and commas at both ends
// are cut. With "Россия" and ", г Москва" the joined text is "Россия, , г Москва", which leaves
// two blanks after the comma. Blanks at the ends stay, as in " г Москва", and ",," is no match
// because it has no blank between the commas. A blank prefix adds neither text nor comma.
TEST(BackfillHouses, GeocodeQuery) {
  struct Case {
    const char* prefix;
    const char* fullName;
    const char* want;
  } cases[] = {
      {"Россия", "г Москва, ул Ленина, д. 5", "Россия, г Москва, ул Ленина, д. 5"},
      {"Россия", ", г Москва", "Россия,  г Москва"},  // no doubled comma
      {"Россия", "г Москва,", "Россия, г Москва"},
      {"", ", г Москва,", " г Москва"},
      {"  ", "г Москва", "г Москва"},
      {"Беларусь", "г Минск, , ул Ленина", "Беларусь, г Минск,  ул Ленина"},
      // One pass from the left: a run of empty parts loses one of them per match.
      {"Россия", "г Москва, , , ул Ленина", "Россия, г Москва,  , ул Ленина"},
      {",Россия,", "г Москва,,", "Россия,, г Москва"},
      {"", ",,,", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backfillGeocodeQuery(c.prefix, c.fullName), c.want) << c.prefix << " | " << c.fullName;
  }
}

TEST(BackfillProgress, AnswerShape) {
  using namespace std::chrono;
  // The counters that are set get different values, so a number written under the wrong name shows
  // up in the text.
  BackfillERPResult counted;
  counted.HousesFromERP = 7;
  counted.OK = 2;
  counted.GeoApprox = 3;
  counted.FromCache = 4;
  counted.Warnings = {"ERP не листает список населённых пунктов дальше первых 5 записей: прочитаны только они"};
  // The first run starts at 1.7 s past the minute and is written as 16:20:01Z, so the fraction is
  // cut and not rounded. It has no current house, which gives null, and its waiting flag gives a
  // text where the second run gives null.
  std::vector<backfillRunInfo> runs = {
      {3, sys_days{2026y / 12 / 15} + 16h + 20min + 1s + 700ms, "city", "12", "", {}, std::nullopt, true},
      {4, sys_days{2027y / 1 / 2} + 3h, "all_cities", "", "", counted,
       backfillCurrentHouse{"77", "г Москва, ул Ленина, д 5"}, false},
  };
  std::string want =
      R"j({"runs":[{"id":3,"started_at":"2026-12-15T16:20:01Z","mode":"city","city_id":"12","street_id":"",)j"
      R"j("stats":{"houses_from_erp":0,"ok":0,"skip_has_coord":0,"skip_no_subscribers":0,"skip_no_addr":0,)j"
      R"j("geo_err":0,"geo_approx":0,"edit_err":0,"dedup":0,"from_cache":0,"dry_run":false},"current":null,)j"
      R"j("waiting":"ожидание очереди геокодера"},)j"
      R"j({"id":4,"started_at":"2027-01-02T03:00:00Z","mode":"all_cities","city_id":"","street_id":"",)j"
      R"j("stats":{"houses_from_erp":7,"ok":2,"skip_has_coord":0,"skip_no_subscribers":0,"skip_no_addr":0,)j"
      R"j("geo_err":0,"geo_approx":3,"edit_err":0,"dedup":0,"from_cache":4,"dry_run":false,)j"
      R"j("warnings":["ERP не листает список населённых пунктов дальше первых 5 записей: прочитаны только они"]},)j"
      R"j("current":{"building_id":"77","full_name":"г Москва, ул Ленина, д 5"},"waiting":null}]})j";
  // The whole text is compared, so the order of the members is part of the check, and so is
  // leaving out "warnings" when there are none.
  EXPECT_EQ(encodeJSON(backfillProgressJSON(runs)), want);
  EXPECT_EQ(encodeJSON(backfillProgressJSON({})), std::string(R"({"runs":[]})"));
}
