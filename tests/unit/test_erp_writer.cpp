// The address writer against an in-memory ERP: skip rules, the chain of directory objects and
// the names they are found and created by, the creation parameters, every answer of
// "add_house" and its row status, an existing house (exactly one of its number, корпус and
// строение, or the refusal), where coordinates go and when an existing point is kept, rows cut
// off by a stopped run, and the coordinate text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "erp/address_writer.h"
#include "erp/push_journal.h"
#include "test_erp_fake.h"

using namespace vemora;
using vemora::testing::FakeERP;

namespace {

// The arguments are neighbouring strings that the compiler cannot tell apart, so their order
// matters: block goes to HouseAdd1 and building to HouseAdd2. The type names and the shared-name
// flags keep the defaults of erpRow, and tests that need them set them afterwards.
erpRow addressRow(std::string province, std::string district, std::string city, std::string area,
                  std::string street, std::string house, std::string block = "", std::string building = "",
                  std::string guid = "") {
  erpRow row;
  row.ProvinceName = std::move(province);
  row.DistrictName = std::move(district);
  row.CityName = std::move(city);
  row.AreaName = std::move(area);
  row.StreetName = std::move(street);
  row.HouseNum = std::move(house);
  row.HouseAdd1 = std::move(block);
  row.HouseAdd2 = std::move(building);
  row.HouseGUID = std::move(guid);
  return row;
}

// The usual row of the tests. Its house is number "5" with block "1" and no building, so a
// scripted get_house answer must list exactly that combination to be taken as the same house.
erpRow tverRow() {
  return addressRow("Тверская обл", "Калининский р-н", "г. Тверь", "", "ул Ленина", "5", "1", "", "guid-1");
}

// A geocoder that records its queries and answers with a fixed outcome.
struct GeocoderStub {
  // Left empty, the geocoder finds nothing.
  std::optional<geoPoint> point;
  std::vector<std::string> queries;
  // The returned function holds a pointer to this stub, so the stub must outlive it and stay where
  // it is. It reads point when called, which lets a test change the answer between two pushes, and
  // it records the query before looking at point, so misses are recorded too.
  rowGeocoder fn() {
    return [this](std::string_view q) -> std::optional<geocodedPoint> {
      queries.emplace_back(q);
      if (!point) return std::nullopt;
      return geocodedPoint{*point, "osm", "house"};
    };
  }
};

// The first flag asks for coordinates and the third for overwriting a point the ERP already has;
// tests that overwrite pass {true, false, true}.
constexpr pushOptions kWithCoordinates{true, false, false};

// The order of the members matters: erp is built from fake.transport(), so fake has to be
// declared, and thereby constructed, before it. The fake keeps its objects from one push to the
// next, so tests of repeated pushes share a Writer, while independent cases create their own.
struct Writer {
  FakeERP fake;
  erpIntegrator erp{"http://erp.local/api.php", "k", fake.transport()};
  GeocoderStub geocoder;

  rowResult push(const erpRow& row, pushOptions options = {}) {
    return processOneRow(geocoder.fn(), erp, options, row);
  }
  // "id coord" of every coordinate write.
  std::vector<std::string> coordWrites() {
    // Writes are listed in the order they were sent, so a test can compare the first point with
    // the one that replaced it.
    std::vector<std::string> out;
    for (const auto& c : fake.calls("edit_building_coord")) out.push_back(c.params.at("id") + " " + c.params.at("coord"));
    return out;
  }
};

// Gives the scripted lambdas the return type std::optional<Json>; returning the bare Json would
// make them deduce Json instead.
std::optional<Json> answerWith(Json j) { return j; }

// The words are captured by copy because the script runs later, during the push, when the argument
// is gone.
FakeERP::Script refuseWith(std::string words) {
  return [words](const erpParams&) { return answerWith(Json{{"error", words}}); };
}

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
  // Blank means more than empty here: " \t" is no house number, and a lone no-break space is no
  // city. The reported address is the trimmed city without the street, so it is empty when the
  // city is missing.
  for (const auto& c : cases) {
    Writer w;
    erpRow row = tverRow();
    row.CityName = c.city;
    row.HouseNum = c.house;
    // Coordinates are asked for so that the empty query list below proves something: the row is
    // skipped before it is geocoded.
    rowResult r = w.push(row, kWithCoordinates);
    EXPECT_EQ(r.status, "Skipped (empty city or house number)");
    EXPECT_EQ(r.addr, c.wantAddr);
    EXPECT_TRUE(w.fake.calls().empty());
    EXPECT_TRUE(w.geocoder.queries.empty());
  }
}

TEST(ProcessOneRow, WritesTheWholeChainAndTheHouse) {
  // The fake starts empty, so each directory lookup finds nothing and is followed by a creation.
  // It numbers new objects from 100 in order of creation, which gives province 100, district 101,
  // city 102 and street 103 in the parameters below.
  Writer w;
  w.geocoder.point = geoPoint{55.7558, 37.6173};
  rowResult r = w.push(tverRow(), kWithCoordinates);
  EXPECT_EQ(r.status, "Added");
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.addr, "г. Тверь, ул Ленина 5");
  // The geocoder gets the row's own spelling of the names, with the country in front and "д." and
  // "корп." before the numbers, not the rearranged names sent to the ERP.
  EXPECT_EQ(w.geocoder.queries,
            (std::vector<std::string>{"Россия, Тверская обл, Калининский р-н, г. Тверь, ул Ленина, д. 5, корп. 1"}));
  EXPECT_EQ(w.fake.actions(),
            (std::vector<std::string>{"get_province", "add_province", "get_district", "add_district", "get_city",
                                      "add_city", "get_street", "add_street", "add_house", "edit_building_coord"}));
  auto calls = w.fake.calls();
  // For province and district the type word moves to the front and gets a dot: "Тверская обл"
  // becomes "обл. Тверская". The city and the street lose theirs: "г. Тверь" is sent as "Тверь"
  // and "ул Ленина" as "Ленина".
  EXPECT_EQ(calls[1].params, (erpParams{{"name", "обл. Тверская"}}));
  EXPECT_EQ(calls[3].params, (erpParams{{"name", "р-н Калининский"}, {"province_id", "100"}}));
  // The lookup sends the parents and a limit but no name, so names are compared on this side,
  // among the listed objects.
  EXPECT_EQ(calls[4].params, (erpParams{{"province_id", "100"}, {"district_id", "101"}, {"limit", "1000"}}));
  EXPECT_EQ(calls[5].params, (erpParams{{"name", "Тверь"}, {"province_id", "100"}, {"district_id", "101"}}));
  EXPECT_EQ(calls[7].params, (erpParams{{"name", "Ленина"}, {"city_id", "102"}}));
  // The house names its city and street but neither province nor district, and the register's GUID
  // travels in the comment.
  EXPECT_EQ(calls[8].params, (erpParams{{"city_id", "102"},
                                        {"number", "5"},
                                        {"street_id", "103"},
                                        {"comment", "GAR house GUID: guid-1"},
                                        {"block", "1"}}));
  EXPECT_EQ(w.coordWrites(), (std::vector<std::string>{"105 55.7558,37.6173"}));  // the answer's building_id

  // What the journal keeps of the row.
  std::vector<std::string> created;
  // The list holds the directory objects in order of creation. The house is not among them; it is
  // kept through buildingID.
  for (const auto& o : r.writes.created) created.push_back(o.kind + " " + o.name + " #" + o.id);
  EXPECT_EQ(created, (std::vector<std::string>{"province обл. Тверская #100", "district р-н Калининский #101",
                                               "city Тверь #102", "street Ленина #103"}));
  EXPECT_EQ(r.writes.buildingID, "105");
  ASSERT_TRUE(r.writes.coordinates);
  EXPECT_EQ(r.writes.coordinates->point.lat, 55.7558);
  EXPECT_EQ(r.writes.coordinates->geocoder, "osm");
  // A house that was just added had no earlier point to replace.
  EXPECT_EQ(r.writes.previousCoordinates, "");
}

TEST(ProcessOneRow, OptionalParentsAndParameters) {
  Writer w;
  // District, street and block are empty and the GUID is blank. The house number is only trimmed
  // for the shown address, giving "д. 7", but also loses its type word for the ERP, giving "7".
  rowResult r = w.push(addressRow("Тверская обл", "", "Тверь", "мкр Южный", "", "  д. 7 ", "", " 2 ", " "));
  EXPECT_EQ(r.status, "Added");
  EXPECT_EQ(r.addr, "Тверь, мкр Южный д. 7");
  EXPECT_EQ(w.fake.actions(), (std::vector<std::string>{"get_province", "add_province", "get_city", "add_city",
                                                        "get_area", "add_area", "add_house"}));
  // Without a district the parameter is left out, not sent empty.
  EXPECT_EQ(w.fake.calls("get_city")[0].params, (erpParams{{"province_id", "100"}, {"limit", "1000"}}));
  // With no street the house hangs on the area. The blank GUID gives no comment, no block is sent,
  // and the building is trimmed from " 2 " to "2".
  EXPECT_EQ(w.fake.calls("add_house")[0].params,
            (erpParams{{"city_id", "101"}, {"number", "7"}, {"area_id", "102"}, {"building", "2"}}));
}

TEST(ProcessOneRow, AreaEqualToStreetIsDropped) {
  Writer w;
  erpRow row = tverRow();
  // Area and street differ only in letter case, and that is enough to count them as equal. The
  // street survives in its own spelling, "ленина", both in the address and in the query.
  row.AreaName = "Ленина";
  row.StreetName = "ленина";
  rowResult r = w.push(row, kWithCoordinates);
  EXPECT_EQ(r.addr, "г. Тверь, ленина 5");
  EXPECT_EQ(w.geocoder.queries[0], "Россия, Тверская обл, Калининский р-н, г. Тверь, ленина, д. 5, корп. 1");
  EXPECT_TRUE(w.fake.calls("get_area").empty());
  // The parameter must be absent, since an area that was dropped has no id to send.
  EXPECT_EQ(w.fake.calls("add_house")[0].params.count("area_id"), 0u);
}

// The register's type words keep apart what its names alone would merge: "д Ивановка" and
// "с Ивановка", "туп Садовый" and "пер Садовый" are two objects each, and "ул Набережная" is
// the street Набережная, not an embankment.
TEST(ProcessOneRow, RegisterTypeWordsNameTheObjects) {
  struct Place {
    const char *cityType, *city, *streetType, *street;
  } places[] = {
      {"д", "Ивановка", "пер", "Садовый"},
      {"д", "Ивановка", "туп", "Садовый"},
      {"с", "Ивановка", "ул", "Набережная"},
      {"с", "Ивановка", "", "Набережная"},  // no type known: the name alone is the same street
  };
  // One Writer serves all four rows, so later rows meet what earlier ones created. The first
  // creates the village and its переулок, the second finds the village and adds the тупик, the
  // third creates the село and its street, and the fourth finds both.
  Writer w;
  int number = 1;
  for (const auto& p : places) {
    erpRow row = addressRow("Тверская обл", "", p.city, "", p.street, std::to_string(number++));
    row.CityTypeName = p.cityType;
    row.StreetTypeName = p.streetType;
    // With the names marked as shared, an object listed under the bare name would not do for a
    // typed "д Ивановка".
    row.CityNameShared = row.StreetNameShared = true;
    EXPECT_EQ(w.push(row).status, "Added") << p.cityType << " " << p.street;
  }
  std::vector<std::string> cities, streets;
  for (const auto& c : w.fake.calls("add_city")) cities.push_back(c.params.at("name"));
  for (const auto& c : w.fake.calls("add_street")) streets.push_back(c.params.at("name") + " @" + c.params.at("city_id"));
  // Four rows give two settlements, because the second and fourth rows find the one created by the
  // row before.
  EXPECT_EQ(cities, (std::vector<std::string>{"д. Ивановка", "с. Ивановка"}));
  auto houses = w.fake.calls("add_house");
  ASSERT_EQ(houses.size(), 4u);
  // Rows 0 and 1 lie in the деревня, rows 2 and 3 in the село; their city ids are the only way to
  // tell which is which.
  std::string village = houses[0].params.at("city_id"), selo = houses[2].params.at("city_id");
  EXPECT_NE(village, selo);
  // "ул" is left out of the name that is sent, while "пер" and "туп" stay, each with a dot.
  EXPECT_EQ(streets, (std::vector<std::string>{"пер. Садовый @" + village, "туп. Садовый @" + village,
                                               "Набережная @" + selo}));
  // The street pushed without a type is matched to the one created from "ул".
  EXPECT_EQ(houses[3].params.at("street_id"), houses[2].params.at("street_id"));
}

// A settlement or street typed by hand without its type word is found by its bare name when no
// other object of the register's place has that name; otherwise the register's object is created.
TEST(ProcessOneRow, HandTypedBareNamesFoundOnlyWhenTheNameIsTheirsAlone) {
  // The two runs differ only in the flags. With false, the bare "Ивановка" and "Садовый" in the
  // ERP are taken for the row's own objects; with true they are passed over and typed ones are
  // created.
  for (bool shared : {false, true}) {
    Writer w;
    // Listed with its type word at the end, the province must still be recognised; otherwise a
    // second province would be created and the city beneath this one would not be found.
    std::string province = w.fake.addObject("province", "Тверская обл");
    std::string city = w.fake.addObject("city", "Ивановка", {{"province_id", province}});
    std::string street = w.fake.addObject("street", "Садовый", {{"city_id", city}});
    erpRow row = addressRow("Тверская обл", "", "Ивановка", "", "Садовый", "1");
    row.CityTypeName = "д";
    row.StreetTypeName = "пер";
    row.CityNameShared = row.StreetNameShared = shared;
    EXPECT_EQ(w.push(row).status, "Added") << shared;
    auto house = w.fake.calls("add_house");
    ASSERT_EQ(house.size(), 1u);
    if (!shared) {
      // The sum is zero only if neither a city nor a street was created.
      EXPECT_EQ(w.fake.calls("add_city").size() + w.fake.calls("add_street").size(), 0u);
      EXPECT_EQ(house[0].params.at("street_id"), street);
    } else {
      ASSERT_EQ(w.fake.calls("add_city").size(), 1u);
      EXPECT_EQ(w.fake.calls("add_city")[0].params.at("name"), "д. Ивановка");
      ASSERT_EQ(w.fake.calls("add_street").size(), 1u);
      EXPECT_EQ(w.fake.calls("add_street")[0].params.at("name"), "пер. Садовый");
      // The new street belongs to the new "д. Ивановка", not to the hand-typed settlement.
      EXPECT_NE(house[0].params.at("street_id"), street);
    }
  }
}

TEST(ProcessOneRow, CreationAnswersAndStatuses) {
  struct Case {
    const char* name;
    Json answer;
    std::string status;
    // The expected writes show which id receives the point: building_id when it is not blank,
    // otherwise Id. Thus Id 9 with building_id " " gives "9 1,2", and a numeric id is written as
    // text.
    std::vector<std::string> coordWrites;
  } cases[] = {
      {"id and building", Json{{"Id", "9"}, {"building_id", "90"}}, "Added", {"90 1,2"}},
      {"numeric id, no building", Json{{"Id", 9}}, "Added", {"9 1,2"}},
      {"blank building", Json{{"Id", 9}, {"building_id", " "}}, "Added", {"9 1,2"}},
      {"nothing", Json::object(), "Unknown", {}},
      {"blank id, empty error", Json{{"Id", " "}, {"error", ""}}, "Unknown", {}},
      {"refused", Json{{"error", "Номер дома недопустим"}}, "Error: Номер дома недопустим", {}},
      {"refused access", Json{{"error", "Access denied"}}, "Error: Access denied", {}},
      // An id beside a failure is no added house.
      {"failed result with an id", Json{{"Result", "ERROR"}, {"Id", "9"}}, "Unknown", {}},
      {"refused in ErrorText with an id", Json{{"Id", "9"}, {"ErrorText", "Access denied"}}, "Error: Access denied", {}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.geocoder.point = geoPoint{1, 2};
    w.fake.script("add_house", [&](const erpParams&) { return answerWith(c.answer); });
    // An answer with neither an id nor an error text is "Unknown", as is an id beside Result
    // "ERROR". The ERP's words become the status whether they arrive in error or in ErrorText.
    EXPECT_EQ(w.push(tverRow(), kWithCoordinates).status, c.status) << c.name;
    EXPECT_EQ(w.coordWrites(), c.coordWrites) << c.name;
    // None of these refusals says that the house exists, so none may start the search for an
    // existing one.
    EXPECT_TRUE(w.fake.calls("get_house").empty()) << c.name;
  }
}

// The refusal of a house the ERP has is read in any letter case; the house is then looked up
// under its nearest parent, and only the one of the same number, корпус and строение (trimmed,
// in any letter case) counts: not the neighbour without the корпус, nor the one of another
// строение.
TEST(ProcessOneRow, ExistingHouseIsLookedUpUnderItsNearestParent) {
  // The three cases remove one parent at a time: with a street the lookup goes by street_id,
  // without it by area_id, and with neither by city_id.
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
    w.fake.script("add_house", refuseWith(c.error));
    erpRow row = tverRow();
    row.AreaName = c.area;
    row.StreetName = c.street;
    // The type word is dropped before the comparison, so "д. 5А" is matched as "5А".
    row.HouseNum = "д. 5А";
    // The row is number "5А" with block "1" and no building. House 1 lacks the block, house 2 has
    // another number, and house 4 has building "2". House 3 fits once " 5а " and "1 " are trimmed
    // and letter case is ignored.
    w.fake.script("get_house", [](const erpParams&) {
      return answerWith(Json{{"data", Json::array({
                                          Json{{"id", "1"}, {"number", "5а"}, {"building_id", "b-no-block"}},
                                          Json{{"id", "2"}, {"number", "6"}, {"block", "1"}, {"building_id", "b-6"}},
                                          Json{{"id", "3"}, {"number", " 5а "}, {"block", "1 "}, {"building_id", ""}},
                                          Json{{"id", "4"}, {"number", "5А"}, {"block", "1"}, {"building", "2"},
                                               {"building_id", "b-stroenie-2"}},
                                      })}});
    });
    rowResult r = w.push(row, kWithCoordinates);
    EXPECT_EQ(r.status, "Exists") << c.error;
    EXPECT_EQ(r.note, "") << c.error;
    auto lookups = w.fake.calls("get_house");
    ASSERT_EQ(lookups.size(), 1u);
    // One parent and the limit, nothing more: the number is not sent, and the match is made among
    // the houses that come back.
    EXPECT_EQ(lookups[0].params.size(), 2u) << c.error;
    EXPECT_EQ(lookups[0].params.count(c.parentParam), 1u) << c.error;
    EXPECT_EQ(lookups[0].params.at("limit"), "1000");
    EXPECT_EQ(w.coordWrites(), (std::vector<std::string>{"3 1,2"})) << c.error;  // blank building_id: the id
  }
}

// A refused house under the street the fake ERP keeps, with the houses a test puts there
// beforehand, pushed with coordinates (55.1, 37.2).
struct ExistingHouseCase {
  const char* name;
  // The fields of a House run: id, building id, number, block, building, parents, coordinates. So
  // {"12", "22", "39", "", "1", {}, ""} is number 39 without a block, with building "1", and a
  // point written to it goes to id 22.
  std::vector<FakeERP::House> listed;  // under the row's street; the parent is filled in
  bool overwrite;
  std::string status, note;
  std::vector<std::string> coordWrites;
  // The default lets cases that replace no point leave this out.
  std::string previous = {};  // the point the journal keeps as replaced
};

TEST(ProcessOneRow, ExistingHouseRules) {
  using House = FakeERP::House;
  const std::string refusal = "Такой дом уже есть";
  ExistingHouseCase cases[] = {
      {"one of the same number, корпус and строение gets the point",
       {House{"11", "21", "39", "", "", {}, ""}, House{"12", "22", "39", "", "1", {}, ""},
        House{"13", "23", "39", "2", "1", {}, ""}},
       false, "Exists", "", {"22 55.1,37.2"}},
      {"compared trimmed",
       {House{"11", "21", " 39 ", "", " 1 ", {}, ""}, House{"12", "22", "39а", "", "1", {}, ""}},
       false, "Exists", "", {"21 55.1,37.2"}},
      {"two of them: neither gets the point",
       {House{"11", "21", "39", "", "1", {}, ""}, House{"12", "22", "39", "", "1", {}, ""}},
       false, "Exists", "координаты не записаны: в ERP 2 дома с этим номером, корпусом и строением", {}},
      {"none of them: the refusal is the row's error",
       {House{"11", "21", "39", "", "", {}, ""}, House{"12", "22", "39", "1", "1", {}, ""}},
       false, "Error: " + refusal, "", {}},
      {"its point is kept", {House{"11", "21", "39", "", "1", {}, "56,38"}},
       false, "Exists", "координаты не записаны: в ERP уже заданы", {}},
      {"its point is overwritten when asked", {House{"11", "21", "39", "", "1", {}, "56,38"}},
       true, "Exists", "", {"21 55.1,37.2"}, "56,38"},
  };
  for (auto& c : cases) {
    // The pushed row is number "39" with an empty block and building "1". In the first case only
    // house 12 has that combination: 11 has no building, and 13 has block "2" as well.
    Writer w;
    w.geocoder.point = geoPoint{55.1, 37.2};
    // The parents are placed in the fake beforehand because the listed houses need the street's
    // id, and the row then finds them under these names.
    std::string province = w.fake.addObject("province", "обл. Тверская");
    std::string city = w.fake.addObject("city", "Тверь", {{"province_id", province}});
    std::string street = w.fake.addObject("street", "Ленина", {{"city_id", city}});
    for (auto house : c.listed) {
      // Filled in here because the street's id exists only once this case's fake has been set up.
      house.parents = {{"street_id", street}};
      w.fake.addHouse(house);
    }
    // Only the creation is scripted. The lookup that follows is answered by the fake from the
    // houses added above.
    w.fake.script("add_house", refuseWith(refusal));
    rowResult r = w.push(addressRow("Тверская обл", "", "Тверь", "", "Ленина", "39", "", "1"),
                         {true, false, c.overwrite});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.note, c.note) << c.name;
    EXPECT_EQ(w.coordWrites(), c.coordWrites) << c.name;
    // The old point is journaled only when it is replaced: "56,38" appears in the overwriting case
    // and stays out when the point is kept.
    EXPECT_EQ(r.writes.previousCoordinates, c.previous) << c.name;
    ASSERT_EQ(w.fake.calls("get_house").size(), 1u) << c.name;
    // The lookup names the street set up beforehand, which shows it was found and not created
    // anew.
    EXPECT_EQ(w.fake.calls("get_house")[0].params, (erpParams{{"street_id", street}, {"limit", "1000"}})) << c.name;
  }
}

// What counts as a point the ERP has: any form it may list, unless it is plainly empty.
TEST(ProcessOneRow, ListedCoordinateForms) {
  struct Case {
    Json coordinates;
    // True means that the listed value counts as a point and blocks the write. Null, false, blank
    // text and empty containers do not count, but the number 0 does, although it is no readable
    // point either.
    bool kept;
  } cases[] = {
      {nullptr, false}, {false, false}, {"", false}, {" ", false}, {Json::array(), false}, {Json::object(), false},
      {"55.1,37.2", true}, {Json::array({55.1, 37.2}), true}, {Json{{"lat", 55.1}}, true}, {true, true}, {0, true},
  };
  for (const auto& c : cases) {
    Writer w;
    w.geocoder.point = geoPoint{1, 2};
    w.fake.script("add_house", refuseWith("Дом уже есть"));
    w.fake.script("get_house", [&](const erpParams&) {
      // Number "5" and block "1" make this the house of the usual row. Without the block it would
      // not match, and the row would end in the refusal.
      return answerWith(Json{{"data", Json::array({Json{{"id", "7"}, {"number", "5"}, {"block", "1"},
                                                        {"building_id", "70"}, {"coordinates", c.coordinates}}})}});
    });
    rowResult r = w.push(tverRow(), kWithCoordinates);
    EXPECT_EQ(r.status, "Exists") << c.coordinates.dump();
    // With overwriting not asked for, a kept point means no write at all; otherwise the geocoder's
    // 1,2 goes to building 70.
    EXPECT_EQ(w.coordWrites(), c.kept ? std::vector<std::string>{} : std::vector<std::string>{"70 1,2"})
        << c.coordinates.dump();
  }
}

// A house the ERP lists is found again without coordinates asked for, and its point is not
// touched.
TEST(ProcessOneRow, ExistingHouseWithoutCoordinatesAskedWritesNothing) {
  Writer w;
  w.fake.script("add_house", refuseWith("exists"));
  // The match has neither a building_id nor coordinates, which does not matter here: finding it is
  // enough for "Exists".
  w.fake.script("get_house", [](const erpParams&) {
    return answerWith(Json{{"data", Json::array({Json{{"id", "7"}, {"number", "5"}, {"block", "1"}}})}});
  });
  rowResult r = w.push(tverRow());
  EXPECT_EQ(r.status, "Exists");
  EXPECT_EQ(r.note, "");
  EXPECT_TRUE(w.coordWrites().empty());
  // Without the coordinates option the geocoder is not even asked.
  EXPECT_TRUE(w.geocoder.queries.empty());
}

// "exists" in the refusal alone says nothing of which house: with none listed, the row fails
// with the ERP's words and no point is written anywhere.
TEST(ProcessOneRow, ExistingHouseWithoutMatchIsTheRefusal) {
  Writer w;
  w.geocoder.point = geoPoint{1, 2};
  // get_house is not scripted, so the fake answers from its own houses, and it has none.
  w.fake.script("add_house", refuseWith("exists"));
  rowResult r = w.push(tverRow(), kWithCoordinates);
  EXPECT_EQ(r.status, "Error: exists");
  // The search was made, and its empty result is what turns the refusal into the row's error.
  EXPECT_EQ(w.fake.calls("get_house").size(), 1u);
  EXPECT_TRUE(w.coordWrites().empty());
}

// The lookup of a refused house fails like any lookup: the row fails with the cause.
TEST(ProcessOneRow, ExistingHouseLookupFailures) {
  {
    Writer w;
    w.fake.script("add_house", refuseWith("Дом уже есть"));
    // A failed lookup leaves it open whether the house is there, so the row is an error and not
    // "Exists".
    w.fake.reply("get_house", 502, "<html>");
    EXPECT_EQ(w.push(tverRow()).status, "Error: House lookup failed (ERP недоступен: ответ HTTP 502)");
  }
  {
    Writer w;
    // The fake now lists nothing beyond the first 1000 records. The first push leaves the street
    // with one house and the loop adds 1000 more, so the list of 1001 cannot be read to its end.
    w.fake.paging = false;
    w.geocoder.point = geoPoint{1, 2};
    EXPECT_EQ(w.push(tverRow()).status, "Added");
    // The street created by the first push is needed as the parent, so that the added houses fall
    // into the same list as the row's.
    std::string street = w.fake.calls("add_house")[0].params.at("street_id");
    for (int i = 0; i < 1000; ++i) {
      // The numbers run from 1000 to 1999, so none of these houses is a second "5".
      w.fake.addHouse({"", "", std::to_string(1000 + i), "", "", {{"street_id", street}}, ""});
    }
    rowResult r = w.push(tverRow(), kWithCoordinates);
    EXPECT_EQ(r.status, "Error: House lookup failed (ERP не листает список домов дальше первых 1000 записей)");
    // The first push asked for no coordinates, so an empty list here covers both pushes.
    EXPECT_TRUE(w.coordWrites().empty());
  }
}

// Pushed again, the house is found through get_house; the point it got the first time is kept
// unless overwriting is asked for.
TEST(ProcessOneRow, SecondPushOfTheSameHouseIsExists) {
  Writer w;
  w.geocoder.point = geoPoint{1, 2};
  EXPECT_EQ(w.push(tverRow(), kWithCoordinates).status, "Added");
  rowResult again = w.push(tverRow(), kWithCoordinates);
  EXPECT_EQ(again.status, "Exists");
  EXPECT_EQ(again.note, "координаты не записаны: в ERP уже заданы");
  // Still the single write of the first push.
  EXPECT_EQ(w.coordWrites().size(), 1u);

  // A different point makes the second write distinguishable from the first.
  w.geocoder.point = geoPoint{3, 4};
  rowResult overwritten = w.push(tverRow(), {true, false, true});
  EXPECT_EQ(overwritten.status, "Exists");
  EXPECT_EQ(overwritten.note, "");
  auto writes = w.coordWrites();
  ASSERT_EQ(writes.size(), 2u);
  // Each entry is "id coord", so the text before the space is the building. Both writes must go to
  // the same one, and the text after the space shows that the point has changed.
  EXPECT_EQ(writes[0].substr(0, writes[0].find(' ')), writes[1].substr(0, writes[1].find(' ')));  // one building
  EXPECT_EQ(writes[1].substr(writes[1].find(' ') + 1), "3,4");
}

TEST(ProcessOneRow, GeocoderMissLeavesTheHouseWithoutCoordinates) {
  Writer w;
  // A miss costs the row nothing: it is added as usual, after a single query, and nothing is sent
  // in place of the point.
  EXPECT_EQ(w.push(tverRow(), kWithCoordinates).status, "Added");
  EXPECT_EQ(w.geocoder.queries.size(), 1u);
  EXPECT_TRUE(w.coordWrites().empty());
  EXPECT_TRUE(Writer().push(tverRow()).status == "Added");
}

TEST(ProcessOneRow, RefusedCoordinateWriteIsANote) {
  Writer w;
  w.geocoder.point = geoPoint{1, 2};
  // By the time this call fails the house exists, so the status stays "Added" and the ERP's words
  // go into the note.
  w.fake.script("edit_building_coord", refuseWith("building not found"));
  rowResult r = w.push(tverRow(), kWithCoordinates);
  EXPECT_EQ(r.status, "Added");
  EXPECT_EQ(r.note, "координаты не записаны: building not found");
}

// Once the run is stopped, a row's next call is not sent, and a row whose failing call went
// unanswered is "Cancelled": the ERP has nothing to count for it.
TEST(ProcessOneRow, StoppedRunCancelsTheRowAtItsNextCall) {
  struct Case {
    const char* stopAfter;  // the call after whose answer the run stops; "" before the row
    std::vector<std::string> actions;
    std::string status, note;
    // Whether the journal gets an entry: with nothing sent there is none, but a province created
    // before the stop is enough for one.
    bool journaled;
  } cases[] = {
      {"", {}, "Cancelled", "", false},
      {"get_city", {"get_province", "add_province", "get_city"}, "Cancelled", "", true},
      {"add_street",
       {"get_province", "add_province", "get_city", "add_city", "get_street", "add_street"}, "Cancelled", "", true},
      {"add_house",
       {"get_province", "add_province", "get_city", "add_city", "get_street", "add_street", "add_house"},
       "Added", "координаты не записаны: загрузка остановлена", true},
  };
  for (const auto& c : cases) {
    Writer w;
    w.geocoder.point = geoPoint{1, 2};
    // An empty name means that the run is already stopped when the row begins, so no call goes
    // out.
    bool stopped = *c.stopAfter == '\0';
    std::string stopAfter = c.stopAfter;
    w.fake.around = [&](const FakeERP::Call& call, const std::function<void()>& answer) {
      // The answer is delivered before the flag is set, so the named call succeeds and the one
      // after it is the first to be held back. Stopping after "get_city" therefore leaves
      // "add_city" unsent.
      answer();
      if (call.action == stopAfter) stopped = true;
    };
    // The condition reads the flag by reference, so it sees the change made in the middle of the
    // row.
    w.erp.stopSendingWhen([&] { return stopped; });
    rowResult r = w.push(addressRow("Тверская обл", "", "Тверь", "", "Ленина", "5"), kWithCoordinates);
    // After add_house has been answered the row is "Added", not "Cancelled"; only its coordinate
    // write is missing, and the note says so.
    EXPECT_EQ(r.status, c.status) << c.stopAfter;
    EXPECT_EQ(r.note, c.note) << c.stopAfter;
    EXPECT_EQ(w.fake.actions(), c.actions) << c.stopAfter;
    // The journal keeps a cancelled row only when it created something, and does not count it.
    auto entry = journalEntryOf(erpRow{}, r);
    ASSERT_EQ(entry.has_value(), c.journaled) << c.stopAfter;
    if (entry) {
      // A cancelled row is kept for the objects it created but stays out of the count, while the
      // "Added" row is counted.
      EXPECT_EQ(entry->counted, c.status != "Cancelled") << c.stopAfter;
    }
  }
}

// The ERP answered the creation: a refused house whose lookup was never sent keeps the refusal,
// so that every write the ERP answered is counted.
TEST(ProcessOneRow, StoppedRunKeepsTheRefusalOfAnAnsweredWrite) {
  Writer w;
  bool stopped = false;
  w.fake.script("add_house", [&](const erpParams&) {
    // The run stops while the refusal is being answered, so the next call, the lookup of the
    // existing house, is the first one held back.
    stopped = true;
    return answerWith(Json{{"error", "Дом уже есть"}});
  });
  w.erp.stopSendingWhen([&] { return stopped; });
  // Not "Cancelled", because the failing call itself was answered; and not "Exists", because no
  // lookup confirmed the house.
  EXPECT_EQ(w.push(tverRow()).status, "Error: Дом уже есть");
  EXPECT_TRUE(w.fake.calls("get_house").empty());
}

TEST(AddAddress, RequiredObjectsAndTheirFailures) {
  const std::string noID = "ERP не сообщил номер нового объекта";
  struct Case {
    const char* name;
    // Changes the row or the fake before the push. Cases without an interest in the district clear
    // it, which keeps its two calls out of the expected list.
    std::function<void(erpRow&, FakeERP&)> setup;
    std::string status;
    std::vector<std::string> actions;
  } cases[] = {
      {"province of type words only", [](erpRow& r, FakeERP&) { r.ProvinceName = "г."; },
       "Error: Province name is empty", {}},
      {"province creation without an id",
       [](erpRow&, FakeERP& f) { f.script("add_province", [](const erpParams&) { return answerWith(Json::object()); }); },
       "Error: Province fail (" + noID + ")", {"get_province", "add_province"}},
      {"province lookup fails", [](erpRow&, FakeERP& f) { f.reply("get_province", 503, ""); },
       "Error: Province fail (ERP недоступен: ответ HTTP 503)", {"get_province"}},
      {"city of type words only", [](erpRow& r, FakeERP&) { r.CityName = "город"; r.DistrictName = ""; },
       "Error: City name is empty", {"get_province", "add_province"}},
      {"city creation without an id",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         // An empty Id counts as no id, just like an answer without the field.
         f.script("add_city", [](const erpParams&) { return answerWith(Json{{"Id", ""}}); });
       },
       "Error: City fail (" + noID + ")", {"get_province", "add_province", "get_city", "add_city"}},
      {"city lookup fails",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         // HTTP 200 with Result "ERROR" is still a failed lookup. It is reported as the ERP's own
         // answer, whereas a bad HTTP status or a body that is not JSON is reported as the ERP
         // being unavailable.
         f.reply("get_city", 200, R"({"Result":"ERROR","error":"Нет прав на раздел"})");
       },
       "Error: City fail (ERP ответил: Нет прав на раздел)", {"get_province", "add_province", "get_city"}},
      {"street refused",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         // A refused street ends the row, unlike a refused district or area.
         f.script("add_street", refuseWith("no"));
       },
       "Error: Street creation failed (no)",
       {"get_province", "add_province", "get_city", "add_city", "get_street", "add_street"}},
      {"street lookup fails",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         f.reply("get_street", 200, "<html>");
       },
       "Error: Street creation failed (ERP недоступен: ответ не в формате JSON)",
       {"get_province", "add_province", "get_city", "add_city", "get_street"}},
      {"district and area refused are no error",
       [](erpRow& r, FakeERP& f) {
         r.AreaName = "мкр Южный";
         // A refusal is a definite answer, so the row goes on without the object. A failed lookup
         // of the same object, or a creation without an id, stops the row in the cases below.
         f.script("add_district", refuseWith("no"));
         f.script("add_area", refuseWith("no"));
       },
       "Added",
       {"get_province", "add_province", "get_district", "add_district", "get_city", "add_city", "get_area", "add_area",
        "get_street", "add_street", "add_house"}},
      // The district may be there: the city is not placed without it.
      {"district lookup fails", [](erpRow&, FakeERP& f) { f.reply("get_district", 502, ""); },
       "Error: District fail (ERP недоступен: ответ HTTP 502)", {"get_province", "add_province", "get_district"}},
      {"district created without an id",
       [](erpRow&, FakeERP& f) { f.script("add_district", [](const erpParams&) { return answerWith(Json::object()); }); },
       "Error: District fail (" + noID + ")", {"get_province", "add_province", "get_district", "add_district"}},
      {"area lookup fails",
       [](erpRow& r, FakeERP& f) {
         r.DistrictName = "";
         r.AreaName = "мкр Южный";
         f.reply("get_area", 502, "");
       },
       "Error: Area fail (ERP недоступен: ответ HTTP 502)",
       {"get_province", "add_province", "get_city", "add_city", "get_area"}},
  };
  for (const auto& c : cases) {
    Writer w;
    erpRow row = tverRow();
    c.setup(row, w.fake);
    EXPECT_EQ(w.push(row).status, c.status) << c.name;
    // The list of calls shows where the row stopped: nothing is sent after the failing one.
    EXPECT_EQ(w.fake.actions(), c.actions) << c.name;
  }
}

TEST(AddAddress, RefusedDistrictAndAreaLeaveTheirParametersOut) {
  Writer w;
  w.fake.script("add_district", refuseWith("no"));
  w.fake.script("add_area", refuseWith("no"));
  erpRow row = tverRow();
  row.AreaName = "мкр Южный";
  // The result does not matter here; the test reads only the parameters that were sent.
  w.push(row);
  // The parameter has to be missing, not empty: the city is then looked up under the province
  // alone.
  EXPECT_EQ(w.fake.calls("get_city")[0].params.count("district_id"), 0u);
  EXPECT_EQ(w.fake.calls("get_street")[0].params.count("area_id"), 0u);
  EXPECT_EQ(w.fake.calls("add_house")[0].params.count("area_id"), 0u);
}

TEST(AddAddress, BlankHouseNumberAfterTheDirectoryObjects) {
  Writer w;
  // Called directly, because processOneRow skips a row with a blank house number before it gets
  // this far. The fields are filled by position, and the " " after the street is the house number.
  houseAddress house{"Тверская обл", "", {"Тверь", "", false}, "", {"Ленина", "", false}, " ", "", "", "",
                     std::nullopt, false, false};
  houseOutcome out = addAddress(w.erp, house);
  EXPECT_EQ(out.status, "Error: House number is empty");
  EXPECT_EQ(out.note, "");
  // The number is checked last, so the province, city and street have already been created when
  // the row fails; add_house is not sent.
  EXPECT_EQ(w.fake.actions(),
            (std::vector<std::string>{"get_province", "add_province", "get_city", "add_city", "get_street", "add_street"}));
}

TEST(NormalizeHouseNum, TypeWords) {
  // Type words are matched in lower case only, so "Д. 7" stays whole. Repeated ones go together
  // ("д.д. 3" gives "3"), no space is needed after the dot ("влд.12" gives "12"), and letters or a
  // slash in the number itself are kept.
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
  // The square reaches 0.0001 degrees from the point to each side and has five pairs, the last
  // repeating the first to close it. Latitude comes first in each pair. The long
  // 55.755900000000004 is the double sum of 55.7558 and 0.0001 written in full, not rounded.
  EXPECT_EQ(encodeBuildingCoordString(true, 55.7558, 37.6173),
            "55.755900000000004,37.6172,55.755900000000004,37.6174,55.7557,37.6174,55.7557,37.6172,"
            "55.755900000000004,37.6172");
  // Plain decimals only: the ERP does not read exponent forms.
  EXPECT_EQ(encodeBuildingCoordString(false, 0.00001, 179.9999999), "0.00001,179.9999999");
  // Small and negative corners must be plain decimals too: 0.00001 minus 0.0001 is written
  // -0.00009.
  EXPECT_EQ(encodeBuildingCoordString(true, 0.00001, 10),
            "0.00011,9.9999,0.00011,10.0001,-0.00009,10.0001,-0.00009,9.9999,0.00011,9.9999");
  // A whole number is written without a decimal point.
  EXPECT_EQ(encodeBuildingCoordString(false, -33.5, 0), "-33.5,0");
  // A square around a point by a pole or the 180° line keeps its corners on the map.
  EXPECT_EQ(encodeBuildingCoordString(true, 89.99995, 179.99995),
            "90,179.99985,90,180,89.99985,180,89.99985,179.99985,90,179.99985");
  // Both lower sides are held at the limits, so the point itself becomes a corner and only the
  // quarter towards -89.9999,-179.9999 remains.
  EXPECT_EQ(encodeBuildingCoordString(true, -90, -180),
            "-89.9999,-180,-89.9999,-179.9999,-90,-179.9999,-90,-180,-89.9999,-180");
}
