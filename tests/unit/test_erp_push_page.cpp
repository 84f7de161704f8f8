// Pushing a page: 20 workers sharing one integrator make one search and at most one creation
// per directory object; cancellation before and during a page; counting of the statuses, and
// the counts of the page in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "erp/push_page.h"
#include "erp/push_progress.h"
#include "test_erp_fake.h"

using namespace vemora;
using namespace std::chrono_literals;
using vemora::testing::FakeERP;

namespace {

// Rows over `streets` new streets of one new city, `perStreet` houses each, interleaved so
// that workers hit every street at once.
std::vector<erpRow> newStreetRows(int streets, int perStreet) {
  std::vector<erpRow> rows;
  for (int h = 1; h <= perStreet; ++h) {
    for (int s = 0; s < streets; ++s) {
      rows.push_back({"Тверская обл", "Калининский р-н", "Тверь", "", "ул Новая " + std::to_string(s),
                      std::to_string(h), "", "", "g-" + std::to_string(s) + "-" + std::to_string(h)});
    }
  }
  return rows;
}

rowPusher writerFor(erpIntegrator& erp) {
  rowGeocoder none = [](std::string_view) { return std::optional<geoPoint>(); };
  return [&erp, none](const erpRow& row) { return processOneRow(none, erp, false, false, row); };
}

cancelCheck never() {
  return [] { return false; };
}

}  // namespace

// Run it many times: a lost or doubled creation shows up only under some interleavings.
TEST(PushRowsParallel, OneSearchAndOneCreationPerNewObject) {
  constexpr int kStreets = 3, kPerStreet = 40, kRuns = 25;
  for (int run = 0; run < kRuns; ++run) {
    FakeERP fake;
    fake.latency = 1ms;
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    auto rows = newStreetRows(kStreets, kPerStreet);
    auto results = pushRowsParallel(rows, writerFor(erp), never());

    ASSERT_EQ(results.size(), rows.size());
    for (const auto& r : results) ASSERT_EQ(r.status, "Added") << r.addr;
    for (const char* kind : {"province", "district", "city"}) {
      ASSERT_EQ(fake.calls(std::string("get_") + kind).size(), 1u) << kind << " run " << run;
      ASSERT_EQ(fake.calls(std::string("add_") + kind).size(), 1u) << kind << " run " << run;
    }
    ASSERT_EQ(fake.calls("get_street").size(), size_t(kStreets)) << "run " << run;
    ASSERT_EQ(fake.calls("add_street").size(), size_t(kStreets)) << "run " << run;
    std::set<std::string> streetIDs;
    for (const auto& c : fake.calls("add_house")) streetIDs.insert(c.params.at("street_id"));
    ASSERT_EQ(streetIDs.size(), size_t(kStreets)) << "every house of a street under one street id";
    ASSERT_EQ(fake.calls("add_house").size(), rows.size());
  }
}

TEST(PushRowsParallel, UsesTwentyWorkers) {
  std::atomic<int> running{0}, peak{0};
  rowPusher slow = [&](const erpRow&) {
    int now = ++running;
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(30ms);
    --running;
    return rowResult{"Added", ""};
  };
  auto results = pushRowsParallel(std::vector<erpRow>(60), slow, never());
  EXPECT_EQ(results.size(), 60u);
  EXPECT_LE(peak.load(), 20);
  EXPECT_GE(peak.load(), 2);
}

TEST(PushRowsParallel, CancelDuringThePageAnswersTheRestCancelled) {
  std::atomic<int> pushed{0};
  std::atomic<bool> cancelled{false};
  rowPusher push = [&](const erpRow&) {
    if (++pushed == 30) cancelled = true;
    std::this_thread::sleep_for(1ms);
    return rowResult{"Added", "a"};
  };
  auto results = pushRowsParallel(std::vector<erpRow>(1000), push, [&] { return cancelled.load(); });
  EXPECT_EQ(results.size(), 1000u);
  size_t cancelledCount = 0;
  for (const auto& r : results) cancelledCount += r.status == "Cancelled";
  EXPECT_EQ(cancelledCount + size_t(pushed.load()), 1000u);
  EXPECT_LT(pushed.load(), 30 + 20);  // rows already under way finish, nothing new starts
  pageCount c = countResults(results);
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(c.added, pushed.load());  // rows that finished after the first cancelled one count too
}

TEST(PushRowsSequential, PausesAfterEachRowAndStopsAtCancel) {
  std::vector<std::string> events;
  int pushed = 0;
  rowPusher push = [&](const erpRow& row) {
    events.push_back("push " + row.HouseNum);
    ++pushed;
    return rowResult{"Added", row.HouseNum};
  };
  pauseFn pause = [&](std::chrono::milliseconds d) { events.push_back("pause " + std::to_string(d.count())); };
  std::vector<erpRow> rows(4);
  for (int i = 0; i < 4; ++i) rows[i].HouseNum = std::to_string(i + 1);

  auto results = pushRowsSequential(rows, push, [&] { return pushed == 2; }, pause);
  EXPECT_EQ(events, (std::vector<std::string>{"push 1", "pause 500", "push 2", "pause 500"}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].status, "Cancelled");
  EXPECT_EQ(results[2].addr, "");

  events.clear();
  pushed = 0;
  EXPECT_EQ(pushRowsSequential(rows, push, never(), pause).size(), 4u);
  EXPECT_EQ(events.size(), 8u);
}

TEST(CountResults, StatusesDetailsAndCancel) {
  std::vector<rowResult> results{{"Added", "a"}, {"Exists", "b"}, {"Added", "c"}};
  for (int i = 0; i < 7; ++i) {
    results.push_back({i % 2 ? "Unknown" : "Skipped (empty city or house number)", "Тверь" + std::to_string(i)});
  }
  pageCount c = countResults(results);
  EXPECT_FALSE(c.cancelled);
  EXPECT_EQ(c.added, 2);
  EXPECT_EQ(c.exists, 1);
  EXPECT_EQ(c.errors, 7);
  EXPECT_EQ(c.details, (std::vector<std::string>{"Тверь0: Skipped (empty city or house number)", "Тверь1: Unknown",
                                                 "Тверь2: Skipped (empty city or house number)", "Тверь3: Unknown",
                                                 "Тверь4: Skipped (empty city or house number)"}));
  EXPECT_EQ(statsWithDetails(c).dump(),
            R"js({"added":2,"details":["Тверь0: Skipped (empty city or house number)","Тверь1: Unknown",)js"
            R"js("Тверь2: Skipped (empty city or house number)","Тверь3: Unknown",)js"
            R"js("Тверь4: Skipped (empty city or house number)"],"errors":7,"exists":1})js");

  pageCount cut = countResults({{"Added", "a"}, {"Error: x", "b"}, {"Cancelled", ""}, {"Added", "c"}});
  EXPECT_TRUE(cut.cancelled);
  EXPECT_EQ(cut.added, 2);
  EXPECT_EQ(cut.errors, 1);
  EXPECT_EQ(cut.pushed(), 3);
}

TEST(PushProgressRegistry, CountsThePageInFlightUntilItLeaves) {
  PushProgressRegistry registry;
  EXPECT_EQ(registry.enter(""), nullptr);  // a page without a key is counted nowhere
  {
    auto first = registry.enter("K");
    first->count({"Added", "a"});
    first->count({"Error: x", "b"});
    auto seen = registry.snapshot("K");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pushed(), 2);
    EXPECT_EQ(seen->errors, 1);
    {
      auto second = registry.enter("K");  // the next page of the key takes the place
      first->count({"Added", "c"});
      second->count({"Exists", "d"});
      EXPECT_EQ(registry.snapshot("K")->exists, 1);
      EXPECT_EQ(registry.snapshot("K")->added, 0);
    }
    EXPECT_FALSE(registry.snapshot("K"));
  }
  EXPECT_FALSE(registry.snapshot("K"));
}
