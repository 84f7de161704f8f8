// The address writer against an in-memory ERP: skip rules, the chain of directory objects,
// the creation parameters, every answer of "add_house" and its row status, the lookup of an
// existing house, where coordinates go, and the coordinate text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "erp/address_writer.h"
#include "test_erp_fake.h"

using namespace vemora;
using vemora::testing::FakeERP;

namespace {

erpRow tverRow() {
  return erpRow{"Тверская обл", "Калининский р-н", "г. Тверь", "", "ул Ленина", "5", "1", "", "guid-1"};
}

// A geocoder that records its queries and answers with a fixed outcome.
struct GeocoderStub {
  std::optional<geoPoint> point;
  std::vector<std::string> queries;
  rowGeocoder fn() {
    return [this](std::string_view q) {
      queries.emplace_back(q);
      return point;
    };
  }
};

struct Writer {
  FakeERP fake;
  erpIntegrator erp{"http://erp.local/api.php", "k", fake.transport()};
  GeocoderStub geocoder;

  rowResult push(const erpRow& row, bool withCoordinates = false, bool withPolygon = false) {
    return processOneRow(geocoder.fn(), erp, withCoordinates, withPolygon, row);
  }
  // "id coord" of every coordinate write.
  std::vector<std::string> coordWrites() {
    std::vector<std::string> out;
    for (const auto& c : fake.calls("edit_building_coord")) out.push_back(c.params.at("id") + " " + c.params.at("coord"));
    return out;
  }
};

std::optional<Json> answerWith(Json j) { return j; }

}  // namespace

TEST(ProcessOneRow, SkipsRowsWithoutCityOrHouseNumber) {
  struct Case {
    std::string city, house, wantAddr;
  } cases[] = {
      {"Тверь", "", "Тверь"},
      {" Тверь ", " \t", "Тверь"},
      {"", "5", ""},
      {"\u00a0", "5", ""},
  };
  for (const auto& c : cases) {
    Writer w;
    erpRow row = tverRow();
    row.CityName = c.city;
    row.HouseNum = c.house;
    rowResult r = w.push(row, true);
    EXPECT_EQ(r.status, "Skipped (empty city or house number)");
    EXPECT_EQ(r.addr, c.wantAddr);
    EXPECT_TRUE(w.fake.calls().empty());
    EXPECT_TRUE(w.geocoder.queries.empty());
  }
}

TEST(ProcessOneRow, WritesTheWholeChainAndTheHouse) {
  Writer w;
  w.geocoder.point = geoPoint{55.7558, 37.6173};
  rowResult r = w.push(tverRow(), true);
  EXPECT_EQ(r.status, "Added");
  EXPECT_EQ(r.addr, "г. Тверь, ул Ленина 5");
  EXPECT_EQ(w.geocoder.queries,
            (std::vector<std::string>{"Россия, Тверская обл, Калининский р-н, г. Тверь, ул Ленина, д. 5, корп. 1"}));
  EXPECT_EQ(w.fake.actions(),
            (std::vector<std::string>{"get_province", "add_province", "get_district", "add_district", "get_city",
                                      "add_city", "get_street", "add_street", "add_house", "edit_building_coord"}));
  auto calls = w.fake.calls();
  EXPECT_EQ(calls[1].params, (erpParams{{"name", "обл. Тверская"}}));
  EXPECT_EQ(calls[3].params, (erpParams{{"name", "р-н Калининский"}, {"province_id", "100"}}));
  EXPECT_EQ(calls[4].params, (erpParams{{"province_id", "100"}, {"district_id", "101"}}));
  EXPECT_EQ(calls[5].params, (erpParams{{"name", "Тверь"}, {"province_id", "100"}, {"district_id", "101"}}));
  EXPECT_EQ(calls[7].params, (erpParams{{"name", "Ленина"}, {"city_id", "102"}}));
  EXPECT_EQ(calls[8].params, (erpParams{{"city_id", "102"},
                                        {"number", "5"},
                                        {"street_id", "103"},
                                        {"comment", "GAR house GUID: guid-1"},
                                        {"block", "1"}}));
  EXPECT_EQ(w.coordWrites(), (std::vector<std::string>{"105 55.7558,37.6173"}));  // the answer's building_id
}

TEST(ProcessOneRow, OptionalParentsAndParameters) {
  Writer w;
  erpRow row{"Тверская обл", "", "Тверь", "мкр Южный", "", "  д. 7 ", "", " 2 ", " "};
  rowResult r = w.push(row);
  EXPECT_EQ(r.status, "Added");
  EXPECT_EQ(r.addr, "Тверь, мкр Южный д. 7");
  EXPECT_EQ(w.fake.actions(), (std::vector<std::string>{"get_province", "add_province", "get_city", "add_city",
                                                        "get_area", "add_area", "add_house"}));
  EXPECT_EQ(w.fake.calls("get_city")[0].params, (erpParams{{"province_id", "100"}}));
  EXPECT_EQ(w.fake.calls("add_house")[0].params,
            (erpParams{{"city_id", "101"}, {"number", "7"}, {"area_id", "102"}, {"building", "2"}}));
}

TEST(ProcessOneRow, AreaEqualToStreetIsDropped) {
  Writer w;
  erpRow row = tverRow();
  row.AreaName = "Ленина";
  row.StreetName = "ленина";
  rowResult r = w.push(row, true);
  EXPECT_EQ(r.addr, "г. Тверь, ленина 5");
  EXPECT_EQ(w.geocoder.queries[0], "Россия, Тверская обл, Калининский р-н, г. Тверь, ленина, д. 5, корп. 1");
  EXPECT_TRUE(w.fake.calls("get_area").empty());
  EXPECT_EQ(w.fake.calls("add_house")[0].params.count("area_id"), 0u);
}

TEST(ProcessOneRow, CreationAnswersAndStatuses) {
  struct Case {
    const char* name;
    Json answer;
    std::string status;
    std::vector<std::string> coordWrites;
  } cases[] = {
      {"id and building", Json{{"Id", "9"}, {"building_id", "90"}}, "Added", {"90 1,2"}},
      {"numeric id, no building", Json{{"Id", 9}}, "Added", {"9 1,2"}},
      {"blank building", Json{{"Id", 9}, {"building_id", " "}}, "Added", {"9 1,2"}},
      {"nothing", Json::object(), "Unknown", {}},
      {"blank id, empty error", Json{{"Id", " "}, {"error", ""}}, "Unknown", {}},
      {"refused", Json{{"error", "Access denied"}}, "Error: Access denied", {}},
      // An id beside a failure is no added house.
      {"failed result with an id", Json{{"Result", "ERROR"}, {"Id", "9"}}, "Unknown", {}},
      {"refused in ErrorText with an id", Json{{"Id", "9"}, {"ErrorText", "Access denied"}}, "Error: Access denied", {}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.geocoder.point = geoPoint{1, 2};
    w.fake.script("add_house", [&](const erpParams&) { return answerWith(c.answer); });
    EXPECT_EQ(w.push(tverRow(), true).status, c.status) << c.name;
    EXPECT_EQ(w.coordWrites(), c.coordWrites) << c.name;
    EXPECT_TRUE(w.fake.calls("get_house").empty()) << c.name;
  }
}

TEST(ProcessOneRow, ExistingHouseIsLookedUpUnderItsNearestParent) {
  struct Case {
    const char* error;
    std::string area, street, parentParam;
  } cases[] = {
      {"Дом уже есть", "", "ул Ленина", "street_id"},
      {"House EXISTS already", "мкр Южный", "", "area_id"},
      {"Такой дом УЖЕ ЕСТЬ в базе", "", "", "city_id"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.geocoder.point = geoPoint{1, 2};
    std::string error = c.error;
    w.fake.script("add_house", [error](const erpParams&) { return answerWith(Json{{"error", error}}); });
    erpRow row = tverRow();
    row.AreaName = c.area;
    row.StreetName = c.street;
    row.HouseNum = "д. 5А";
    w.fake.script("get_house", [](const erpParams&) {
      return answerWith(Json{{"data", Json::array({
                                          Json{{"id", "1"}, {"number", "5а"}, {"building_id", "b-other-block"}},
                                          Json{{"id", "2"}, {"number", "6"}, {"block", "1"}, {"building_id", "b-6"}},
                                          Json{{"id", "3"}, {"number", " 5А "}, {"block", "1 "}, {"building_id", ""}},
                                          Json{{"id", "4"}, {"number", "5А"}, {"block", "1"}, {"building_id", "b-4"}},
                                      })}});
    });
    EXPECT_EQ(w.push(row, true).status, "Exists") << c.error;
    auto lookups = w.fake.calls("get_house");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].params.size(), 1u);
    EXPECT_EQ(lookups[0].params.begin()->first, c.parentParam) << c.error;
    EXPECT_EQ(w.coordWrites(), (std::vector<std::string>{"3 1,2"})) << c.error;  // blank building_id: the id
  }
}

TEST(ProcessOneRow, ExistingHouseWithoutMatchPlacesNothing) {
  Writer w;
  w.geocoder.point = geoPoint{1, 2};
  w.fake.script("add_house", [](const erpParams&) { return answerWith(Json{{"error", "exists"}}); });
  EXPECT_EQ(w.push(tverRow(), true).status, "Exists");
  EXPECT_EQ(w.fake.calls("get_house").size(), 1u);
  EXPECT_TRUE(w.coordWrites().empty());
}

TEST(ProcessOneRow, SecondPushOfTheSameHouseIsExists) {
  Writer w;
  w.geocoder.point = geoPoint{1, 2};
  EXPECT_EQ(w.push(tverRow(), true).status, "Added");
  EXPECT_EQ(w.push(tverRow(), true).status, "Exists");
  auto writes = w.coordWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], writes[1]);  // found again through get_house
}

TEST(ProcessOneRow, GeocoderMissLeavesTheHouseWithoutCoordinates) {
  Writer w;
  EXPECT_EQ(w.push(tverRow(), true).status, "Added");
  EXPECT_EQ(w.geocoder.queries.size(), 1u);
  EXPECT_TRUE(w.coordWrites().empty());
  EXPECT_TRUE(Writer().push(tverRow(), false).status == "Added");
}

TEST(AddAddress, RequiredObjectsAndTheirFailures) {
  struct Case {
    const char* name;
    std::function<void(erpRow&, FakeERP&)> setup;
    std::string status;
    std::vector<std::string> actions;
  } cases[] = {
      {"province of type words only", [](erpRow& r, FakeERP&) { r.ProvinceName = "г."; },
       "Error: Province name is empty", {}},
      {"province fails",
       [](erpRow&, FakeERP& f) { f.script("add_province", [](const erpParams&) { return answerWith(Json::object()); }); },
       "Error: Province fail", {"get_province", "add_province"}},
      {"city of type words only", [](erpRow& r, FakeERP&) { r.CityName = "город"; r.DistrictName = ""; },
       "Error: City name is empty", {"get_province", "add_province"}},
      {"city fails",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         f.script("add_city", [](const erpParams&) { return answerWith(Json{{"Id", ""}}); });
       },
       "Error: City fail", {"get_province", "add_province", "get_city", "add_city"}},
      {"street fails",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         f.script("add_street", [](const erpParams&) { return answerWith(Json{{"error", "no"}}); });
       },
       "Error: Street creation failed",
       {"get_province", "add_province", "get_city", "add_city", "get_street", "add_street"}},
      {"district and area failing are no error",
       [](erpRow& r, FakeERP& f) {
         r.AreaName = "мкр Южный";
         f.script("add_district", [](const erpParams&) { return answerWith(Json::object()); });
         f.script("add_area", [](const erpParams&) { return answerWith(Json::object()); });
       },
       "Added",
       {"get_province", "add_province", "get_district", "add_district", "get_city", "add_city", "get_area", "add_area",
        "get_street", "add_street", "add_house"}},
  };
  for (const auto& c : cases) {
    Writer w;
    erpRow row = tverRow();
    c.setup(row, w.fake);
    EXPECT_EQ(w.push(row).status, c.status) << c.name;
    EXPECT_EQ(w.fake.actions(), c.actions) << c.name;
  }
}

TEST(AddAddress, FailedDistrictAndAreaLeaveTheirParametersOut) {
  Writer w;
  w.fake.script("add_district", [](const erpParams&) { return answerWith(Json::object()); });
  w.fake.script("add_area", [](const erpParams&) { return answerWith(Json::object()); });
  erpRow row = tverRow();
  row.AreaName = "мкр Южный";
  w.push(row);
  EXPECT_EQ(w.fake.calls("get_city")[0].params.count("district_id"), 0u);
  EXPECT_EQ(w.fake.calls("get_street")[0].params.count("area_id"), 0u);
  EXPECT_EQ(w.fake.calls("add_house")[0].params.count("area_id"), 0u);
}

TEST(AddAddress, BlankHouseNumberAfterTheDirectoryObjects) {
  Writer w;
  houseAddress house{"Тверская обл", "", "Тверь", "", "Ленина", " ", "", "", "", std::nullopt, false};
  EXPECT_EQ(addAddress(w.erp, house), "Error: House number is empty");
  EXPECT_EQ(w.fake.actions(),
            (std::vector<std::string>{"get_province", "add_province", "get_city", "add_city", "get_street", "add_street"}));
}

TEST(NormalizeHouseNum, TypeWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"двлд. 5", "5"}, {"д. 7", "7"}, {" влд.12 ", "12"}, {"д.д. 3", "3"},
      {"Д. 7", "Д. 7"}, {"12А", "12А"}, {"7/2", "7/2"}, {" ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHouseNum(c.in), c.want) << c.in;
}

TEST(EncodeBuildingCoordString, PointAndPolygon) {
  EXPECT_EQ(encodeBuildingCoordString(false, 55.7558, 37.6173), "55.7558,37.6173");
  EXPECT_EQ(encodeBuildingCoordString(true, 55.7558, 37.6173),
            "55.755900000000004,37.6172,55.755900000000004,37.6174,55.7557,37.6174,55.7557,37.6172,"
            "55.755900000000004,37.6172");
  // Plain decimals only: the ERP does not read exponent forms.
  EXPECT_EQ(encodeBuildingCoordString(false, 0.00001, 179.9999999), "0.00001,179.9999999");
  EXPECT_EQ(encodeBuildingCoordString(true, 0.00001, 10),
            "0.00011,9.9999,0.00011,10.0001,-0.00009,10.0001,-0.00009,9.9999,0.00011,9.9999");
  EXPECT_EQ(encodeBuildingCoordString(false, -33.5, 0), "-33.5,0");
  // A square around a point by a pole or the 180° line keeps its corners on the map.
  EXPECT_EQ(encodeBuildingCoordString(true, 89.99995, 179.99995),
            "90,179.99985,90,180,89.99985,180,89.99985,179.99985,90,179.99985");
  EXPECT_EQ(encodeBuildingCoordString(true, -90, -180),
            "-89.9999,-180,-89.9999,-179.9999,-90,-179.9999,-90,-180,-89.9999,-180");
}
