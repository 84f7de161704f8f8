// The answers of the push endpoints as the page reads them: what each end of a bulk-push page
// says (which rows it counts, when the push is finished, the run it belongs to), and what the
// single-house push says of its house.

#include <gtest/gtest.h>

#include "erp/push_answer.h"

using namespace vemora;

namespace {

using End = PushPageResult::End;

// Counts for a page where one row was added and one failed. `exists` stays unset and is expected
// as 0, and with no notes set the stats carry no "notes" key.
pageCount twoRows() {
  pageCount count;
  count.added = 1;
  count.errors = 1;
  // Same "address: status" form that `countResults` builds, and only the failed row has a line
  // here.
  count.details = {"Тверь, Ленина 7: Error: refused"};
  return count;
}

}  // namespace

TEST(PushAnswers, EachEndOfAPage) {
  // Fields a case leaves out keep their defaults, so the expected text also pins which keys
  // vanish. When a page ends early, `processed_count` comes from the counts: Stopped gives 1 added
  // + 1 error = 2, leaving out the 3 skipped rows. A Pushed page reports `rowCount` instead, 998
  // skipped + 2 pushed = 1000.
  struct {
    PushPageResult result;
    const char* answer;
  } cases[] = {
      {{.end = End::CancelledFirst},
       R"({"cancelled":true,"finished":true,"stats":{"added":0,"errors":0,"exists":0}})"},
      {{.end = End::NoRows, .runID = 4},
       R"({"finished":true,"processed_count":0,"run_id":4,"stats":{"added":0,"errors":0,"exists":0}})"},
      {{.end = End::Stopped, .runID = 4, .failure = "ERP: ключ не принят", .count = twoRows(), .skippedDone = 3},
       R"({"erp_error":"ERP: ключ не принят","finished":true,"processed_count":2,"run_id":4,"skipped_done":3,)"
       R"("stats":{"added":1,"details":["Тверь, Ленина 7: Error: refused"],"errors":1,"exists":0}})"},
      {{.end = End::Cancelled, .runID = 4, .count = twoRows(), .fromCache = 1},
       R"({"cancelled":true,"finished":true,"from_cache":1,"processed_count":2,"run_id":4,"skipped_done":0,)"
       R"("stats":{"added":1,"details":["Тверь, Ленина 7: Error: refused"],"errors":1,"exists":0}})"},
      // A page that went through counts its rows written earlier too, so the next starts after them.
      {{.end = End::Pushed, .runID = 4, .count = twoRows(), .rowCount = 1000, .skippedDone = 998},
       R"({"finished":false,"processed_count":1000,"run_id":4,"skipped_done":998,)"
       R"("stats":{"added":1,"details":["Тверь, Ленина 7: Error: refused"],"errors":1,"exists":0}})"},
      {{.end = End::Pushed, .runID = 4, .count = twoRows(), .rowCount = 2, .lastPage = true},
       R"({"finished":true,"processed_count":2,"run_id":4,"skipped_done":0,)"
       R"("stats":{"added":1,"details":["Тверь, Ленина 7: Error: refused"],"errors":1,"exists":0}})"},
  };
  // Comparing the whole dump makes a missing, extra or renamed key fail; keys are expected in
  // alphabetical order.
  for (const auto& c : cases) EXPECT_EQ(encodePushPage(c.result).dump(), c.answer);
}

TEST(PushAnswers, OneHouse) {
  // `fromCache` and `geocoderError` are left unset, so neither key may appear in the answer.
  PushOneResult exists{.runID = 9,
                       .row = {"Exists", "Тверь, Ленина 5", "координаты не записаны: в ERP уже заданы"},
                       .kind = "Exists",
                       .houseGUID = "g-5"};
  // The single row becomes a one-row stats block, here `exists` 1.
  EXPECT_EQ(encodePushOne(exists).dump(),
            R"({"address":"Тверь, Ленина 5","house_object_guid":"g-5","note":"координаты не записаны: в ERP уже заданы",)"
            R"("result_kind":"Exists","result_status":"Exists","run_id":9,"stats":{"added":0,"errors":0,"exists":1},)"
            R"("status":"ok"})");

  // `fromCache` is set to 0, which must still be written, unlike an unset one. The empty note
  // drops its key.
  PushOneResult refused{.runID = 9,
                        .row = {"Error: нет координат", "Тверь, Ленина 5", ""},
                        .kind = "error",
                        .houseGUID = "g-5",
                        .fromCache = 0,
                        .geocoderError = "квота исчерпана"};
  // The outer "status" stays "ok" although the row failed; the failure shows in `result_kind`,
  // `result_status` and `errors`.
  EXPECT_EQ(encodePushOne(refused).dump(),
            R"({"address":"Тверь, Ленина 5","from_cache":0,"geocoder_error":"квота исчерпана","house_object_guid":"g-5",)"
            R"("result_kind":"error","result_status":"Error: нет координат","run_id":9,)"
            R"("stats":{"added":0,"errors":1,"exists":0},"status":"ok"})");
}
