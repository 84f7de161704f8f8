// The push endpoints' requests as records: what a body, its query or its key header must hold
// to be pushed, which texts are trimmed, and how a page's offset and key are read.

#include <gtest/gtest.h>

#include "erp/push_request.h"

using namespace vemora;

namespace {

// An empty apiKey leaves the X-API-Key header out altogether, while a blank one such as "  " is
// sent as it stands, so the tests can tell a missing key from a blank one.
Request withBody(std::string body, std::string apiKey = "") {
  Request r;
  r.body = std::move(body);
  if (!apiKey.empty()) r.headers.emplace_back("X-API-Key", std::move(apiKey));
  return r;
}

}  // namespace

// The same bodies go through both decoders, which must refuse them with the same words. A field of
// the wrong type, such as a number for erp_url, is refused like a body that does not parse, while
// a well-formed "null" counts as a body whose URL and key are missing.
TEST(PushRequests, BodiesThatAreRefused) {
  struct {
    const char* body;
    const char* refusal;
  } cases[] = {
      {"", "No JSON data"},
      {"[1]", "No JSON data"},
      {R"({"erp_url": 5, "erp_key": "k"})", "No JSON data"},
      {R"({"erp_url": "http://erp", "erp_key": "k", "with_coordinates": "yes"})", "No JSON data"},
      {"null", "ERP URL and Key required"},
      {R"({"erp_url": "  ", "erp_key": "k"})", "ERP URL and Key required"},
      {R"({"erp_url": "http://erp", "erp_key": " \t"})", "ERP URL and Key required"},
  };
  for (const auto& c : cases) {
    auto page = decodePushPageRequest(withBody(c.body));
    auto one = decodePushAddressRequest(withBody(c.body));
    // ASSERT rather than EXPECT, because error() below may be read only when decoding failed.
    ASSERT_FALSE(page) << c.body;
    ASSERT_FALSE(one) << c.body;
    EXPECT_EQ(page.error().kind, PushRefusal::Kind::BadRequest);
    EXPECT_EQ(page.error().text, c.refusal) << c.body;
    EXPECT_EQ(one.error().text, c.refusal) << c.body;
  }
  // Only the page reads numbers.
  EXPECT_FALSE(decodePushPageRequest(withBody(R"({"erp_url": "u", "erp_key": "k", "offset": "7"})")));
}

TEST(PushRequests, APageTrimsItsScopeAndNeverStartsBeforeTheFirstRow) {
  auto req = decodePushPageRequest(withBody(
      R"({"erp_url": " http://erp/api.php ", "erp_key": " k ", "region_code": " 69 ", "city_object_id": " 10",
          "street_object_id": "20 ", "offset": -5, "run_id": 3, "resume_run": null, "overwrite_coordinates": true,
          "unknown": [1, 2]})",
      "  key-1 "));
  ASSERT_TRUE(req) << req.error().text;
  EXPECT_EQ(req->ERPURL, "http://erp/api.php");
  EXPECT_EQ(req->ERPKey, " k ");  // sent to the ERP as written
  EXPECT_EQ(req->RegionCode, "69");
  EXPECT_EQ(req->CityObjectID, "10");
  EXPECT_EQ(req->StreetObjectID, "20");
  // The body's -5 is raised to 0.
  EXPECT_EQ(req->Offset, 0);
  EXPECT_EQ(req->RunID, 3);
  // A null resume_run reads as 0 and does not refuse the body; the "unknown" array is passed over
  // too.
  EXPECT_EQ(req->ResumeRun, 0);
  EXPECT_TRUE(req->Options.overwriteCoords);
  EXPECT_FALSE(req->Options.withCoordinates);
  // The key comes from the header, not the body, and is trimmed from "  key-1 ".
  EXPECT_EQ(req->CancelKey, "key-1");
}

TEST(PushRequests, OneHouseTrimsEveryText) {
  auto req = decodePushAddressRequest(withBody(
      R"({"erp_url": "u", "erp_key": " k ", "region_code": " 69", "house_object_guid": " g-1 ", "housenum": " 5 ",
          "house_add_num_1": " 1", "with_coordinates": true, "ignore_saved_coordinates": true})"));
  ASSERT_TRUE(req) << req.error().text;
  // Trimmed here, whereas the page request keeps the same " k " with its spaces.
  EXPECT_EQ(req->ERPKey, "k");
  EXPECT_EQ(req->RegionCode, "69");
  EXPECT_EQ(req->HouseObjectGUID, "g-1");
  EXPECT_EQ(req->HouseNum, "5");
  EXPECT_EQ(req->HouseAddNum1, "1");
  EXPECT_TRUE(req->Options.withCoordinates);
  EXPECT_TRUE(req->Options.ignoreSavedCoordinates);
}

TEST(PushRequests, CountNeedsARegionAndCancelNeedsAKey) {
  Request count;
  // The percent codes are decoded before trimming: "%2069%20" becomes " 69 " and then "69".
  count.rawQuery = "region_code=%2069%20&street_object_id=%2020";
  auto scope = decodePushCountQuery(count);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->regionCode, "69");
  // A parameter missing from the query is an empty text, not a refusal.
  EXPECT_EQ(scope->cityObjectID, "");
  EXPECT_EQ(scope->streetObjectID, "20");
  Request blank;
  // A region that is blank after trimming counts as missing, even with a city given.
  blank.rawQuery = "region_code=%20&city_object_id=10";
  ASSERT_FALSE(decodePushCountQuery(blank));
  EXPECT_EQ(decodePushCountQuery(blank).error().text, "region_code is required");

  EXPECT_EQ(decodePushKey(withBody("", " key-1 ")).value(), "key-1");
  ASSERT_FALSE(decodePushKey(withBody("", "  ")));
  EXPECT_EQ(decodePushKey(withBody("")).error().text, "API key is required");
}
