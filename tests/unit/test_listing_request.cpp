#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "query/listing_request.h"

using namespace vemora;

namespace {

constexpr long long kMaxPageSize = 1000;

ImportListingRequest parsed(const std::string& query) {
  Request r;
  r.rawQuery = query;
  return parseImportListingRequest(r, kMaxPageSize);
}

// A page exists once a limit or an offset is given, whatever its text; its limit is kept
// between 1 and the largest page, its offset at 0 or more.
TEST(ListingRequest, APageIsAskedForByEitherBound) {
  struct Case {
    std::string query;
    std::optional<std::pair<long long, long long>> page;  // limit, offset
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"limit=%20&offset=", std::nullopt},
      {"limit=10", std::pair{10, 0}},
      {"offset=7", std::pair{kMaxPageSize, 7}},
      {"limit=0&offset=-5", std::pair{1, 0}},
      {"limit=-3&offset=20", std::pair{1, 20}},
      {"limit=99999", std::pair{kMaxPageSize, 0}},
      {"limit=ten", std::pair{kMaxPageSize, 0}},
      {"limit=%2025%20&offset=%2B4", std::pair{25, 4}},
  };
  for (const Case& c : cases) {
    std::optional<ListingPage> page = parsed(c.query).page;
    ASSERT_EQ(page.has_value(), c.page.has_value()) << c.query;
    if (!page) continue;
    EXPECT_EQ(page->limit, c.page->first) << c.query;
    EXPECT_EQ(page->offset, c.page->second) << c.query;
  }
}

// Coordinates are written only for a street's houses; the layout defaults to 3.17; every
// value is trimmed.
TEST(ListingRequest, CoordinatesNeedAStreetAndValuesAreTrimmed) {
  ImportListingRequest bare = parsed("with_coordinates=1&city_object_id=%2077%20");
  EXPECT_FALSE(bare.withCoordinates);
  EXPECT_EQ(bare.version, "3.17");
  EXPECT_EQ(bare.filters.city, "77");
  EXPECT_TRUE(bare.useSavedCoordinates);

  ImportListingRequest street = parsed(
      "with_coordinates=%20Yes&street_object_id=12&region_code=50&street_level=8&house_object_guid=%20g%20"
      "&version=%203.19&ignore_saved_coordinates=on");
  EXPECT_TRUE(street.withCoordinates);
  EXPECT_EQ(street.version, "3.19");
  EXPECT_EQ(street.filters.street, "12");
  EXPECT_EQ(street.filters.region, "50");
  EXPECT_EQ(street.filters.level, "8");
  EXPECT_EQ(street.houseGuid, "g");
  EXPECT_FALSE(street.useSavedCoordinates);
}

}  // namespace
