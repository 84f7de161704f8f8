// Pushing a page: 20 workers sharing one integrator make one search and at most one creation
// per directory object; cancellation before and during a page; a refused key or a streak of
// rows refused with the same words ending the page, and rows cut off by a stop counted nowhere;
// counting of the statuses and notes, and the counts of the page in flight.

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
      erpRow row;
      row.ProvinceName = "Тверская обл";
      row.DistrictName = "Калининский р-н";
      row.CityName = "Тверь";
      row.StreetName = "ул Новая " + std::to_string(s);
      row.HouseNum = std::to_string(h);
      row.HouseGUID = "g-" + std::to_string(s) + "-" + std::to_string(h);
      rows.push_back(row);
    }
  }
  return rows;
}

rowPusher writerFor(erpIntegrator& erp) {
  rowGeocoder none = [](std::string_view) { return std::optional<geocodedPoint>(); };
  return [&erp, none](const erpRow& row) { return processOneRow(none, erp, pushOptions{}, row); };
}

cancelCheck never() {
  return [] { return false; };
}

// As a push page stops: on its run's own stop, or once the ERP's calls say stop.
cancelCheck stoppedBy(const erpIntegrator& erp, const std::atomic<bool>* stopped = nullptr) {
  return [&erp, stopped] { return (stopped && stopped->load()) || erp.stopCause().has_value(); };
}

std::vector<erpRow> housesOfOneStreet(int count) {
  std::vector<erpRow> rows(count);
  for (int i = 0; i < count; ++i) {
    rows[i].ProvinceName = "Тверская обл";
    rows[i].CityName = "Тверь";
    rows[i].StreetName = "Ленина";
    rows[i].HouseNum = std::to_string(i + 1);
  }
  return rows;
}

void noPause(std::chrono::milliseconds) {}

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
    return rowResult{"Added", "", ""};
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
    return rowResult{"Added", "a", ""};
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
    return rowResult{"Added", row.HouseNum, ""};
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
  std::vector<rowResult> results{{"Added", "a", ""}, {"Exists", "b", ""}, {"Added", "c", ""}};
  for (int i = 0; i < 7; ++i) {
    results.push_back({i % 2 ? "Unknown" : "Skipped (empty city or house number)", "Тверь" + std::to_string(i), ""});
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

  pageCount cut = countResults({{"Added", "a", ""}, {"Error: x", "b", ""}, {"Cancelled", "", ""}, {"Added", "c", ""}});
  EXPECT_TRUE(cut.cancelled);
  EXPECT_EQ(cut.added, 2);
  EXPECT_EQ(cut.errors, 1);
  EXPECT_EQ(cut.pushed(), 3);
}

TEST(CountResults, NotesOfRowsThatWerePushed) {
  std::vector<rowResult> results{{"Exists", "a", "координаты не записаны: в ERP уже заданы"},
                                 {"Added", "b", ""},
                                 {"Cancelled", "", "не учитывается"}};
  for (int i = 0; i < 6; ++i) results.push_back({"Added", "n" + std::to_string(i), "заметка"});
  pageCount c = countResults(results);
  EXPECT_EQ(c.pushed(), 8);
  EXPECT_EQ(c.notes, (std::vector<std::string>{"a: координаты не записаны: в ERP уже заданы", "n0: заметка",
                                               "n1: заметка", "n2: заметка", "n3: заметка"}));
  EXPECT_EQ(statsWithDetails(c)["notes"], Json(c.notes));
  EXPECT_FALSE(statsWithDetails(countResults({{"Added", "a", ""}})).contains("notes"));
}

// Every answer form of a refused key stops the page at its first call: the row that made it
// fails, every other row is cancelled and counted nowhere.
TEST(PushPage, RefusedKeyStopsThePageAfterOneCall) {
  const char* answers[] = {
      R"({"Result":"Error","ErrorText":"Wrong API key"})",
      R"({"Result":"error","error":"неверный ключ"})",
      R"({"Result":"ERROR","error":"Access denied"})",
  };
  for (const char* answer : answers) {
    FakeERP fake;
    fake.reply("get_province", 200, answer);
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    auto results = pushRowsParallel(housesOfOneStreet(60), writerFor(erp), stoppedBy(erp));

    EXPECT_EQ(fake.calls().size(), 1u) << answer;
    EXPECT_EQ(erp.stopCause(), "ERP отклонил ключ API") << answer;
    ASSERT_EQ(results.size(), 60u);
    size_t cancelled = 0;
    for (const auto& r : results) {
      if (r.status == "Cancelled") {
        ++cancelled;
      } else {
        EXPECT_EQ(r.status, "Error: Province fail (ERP отклонил ключ API)") << answer;
      }
    }
    EXPECT_EQ(cancelled, 59u) << answer;
    pageCount c = countResults(results);
    EXPECT_TRUE(c.cancelled);
    EXPECT_EQ(c.pushed(), 1);
    EXPECT_EQ(c.errors, 1);
  }
}

// A key refused in the answer to a write stops the run just the same.
TEST(PushPage, KeyRefusedInAWriteStopsThePage) {
  FakeERP fake;
  fake.reply("add_house", 200, R"({"Result":"ERROR","ErrorText":"API key expired"})");
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  auto results = pushRowsSequential(housesOfOneStreet(5), writerFor(erp), stoppedBy(erp), noPause);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, "Error: API key expired");
  EXPECT_EQ(results[1].status, "Cancelled");
  EXPECT_EQ(fake.calls("add_house").size(), 1u);
  EXPECT_EQ(erp.stopCause(), "ERP отклонил ключ API");
}

// Rows the ERP refuses with the same words, kFailureStreakLimit of them one after another, end
// the run; a row written or found, or other words, break the streak.
TEST(PushPage, StreakOfRowsRefusedWithTheSameWordsStopsThePage) {
  const std::string W = "Номер дома недопустим", V = "Улица закрыта для записи";
  const std::string exists = "=";  // a house the ERP has and lists: "Exists"
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // per row: the ERP's refusal, "" for none, `exists`
    std::optional<std::string> stop;
  } cases[] = {
      {"five refused alike", {W, W, W, W, W}, "ERP отказывает в записи: «" + W + "»"},
      {"an added house breaks the streak", {W, W, W, W, "", W, W, W, W}, std::nullopt},
      {"an existing house breaks the streak", {W, W, W, W, exists, W, W, W, W}, std::nullopt},
      {"other words start another streak", {W, W, W, W, V, V, V, V}, std::nullopt},
      {"the other streak stops it in turn", {W, W, W, W, V, V, V, V, V}, "ERP отказывает в записи: «" + V + "»"},
      {"an existing house the ERP does not list is a refusal",
       {"Дом уже есть", "Дом уже есть", "Дом уже есть", "Дом уже есть", "Дом уже есть"},
       "ERP отказывает в записи: «Дом уже есть»"},
  };
  for (const auto& c : cases) {
    FakeERP fake;
    std::string province = fake.addObject("province", "обл. Тверская");
    std::string city = fake.addObject("city", "Тверь", {{"province_id", province}});
    std::string street = fake.addObject("street", "Ленина", {{"city_id", city}});
    auto rows = housesOfOneStreet(static_cast<int>(c.rows.size()) + 1);  // and one the ERP would take
    for (size_t i = 0; i < c.rows.size(); ++i) {
      if (c.rows[i] == exists) fake.addHouse({"", "", rows[i].HouseNum, "", "", {{"street_id", street}}, ""});
    }
    fake.script("add_house", [&](const erpParams& q) -> std::optional<Json> {
      size_t i = std::stoul(q.at("number")) - 1;
      if (i >= c.rows.size() || c.rows[i].empty()) return std::nullopt;
      return Json{{"error", c.rows[i] == exists ? "Дом уже есть" : c.rows[i]}};
    });
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    auto results = pushRowsSequential(rows, writerFor(erp), stoppedBy(erp), noPause);

    EXPECT_EQ(erp.stopCause(), c.stop) << c.name;
    pageCount count = countResults(results);
    if (c.stop) {
      ASSERT_EQ(results.size(), c.rows.size() + 1) << c.name;
      EXPECT_EQ(results.back().status, "Cancelled") << c.name;
      EXPECT_EQ(count.errors, static_cast<long long>(c.rows.size())) << c.name;
      EXPECT_EQ(fake.calls("add_house").size(), c.rows.size()) << c.name;
    } else {
      EXPECT_EQ(results.size(), rows.size()) << c.name;
      EXPECT_FALSE(count.cancelled) << c.name;
      EXPECT_EQ(count.pushed(), static_cast<long long>(rows.size())) << c.name;
    }
  }
}

// A directory object the ERP refuses to create, row after row, ends the run the same way.
TEST(PushPage, DirectoryRefusedRowAfterRowStopsThePage) {
  FakeERP fake;
  fake.script("add_street", [](const erpParams&) { return std::optional<Json>(Json{{"error", "Улица закрыта"}}); });
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  auto results = pushRowsSequential(housesOfOneStreet(8), writerFor(erp), stoppedBy(erp), noPause);
  ASSERT_EQ(results.size(), size_t(kFailureStreakLimit) + 1);
  for (int i = 0; i < kFailureStreakLimit; ++i) {
    EXPECT_EQ(results[i].status, "Error: Street creation failed (Улица закрыта)");
  }
  EXPECT_EQ(results.back().status, "Cancelled");
  EXPECT_EQ(erp.stopCause(), "ERP отказывает в записи: «Улица закрыта»");
}

// A run stopped while rows are under way: the rows whose calls were not answered are
// "Cancelled", so the page counts exactly the houses the ERP wrote.
TEST(PushPage, RowsCutOffByAStopAreCountedNowhere) {
  for (int run = 0; run < 10; ++run) {
    FakeERP fake;
    std::atomic<bool> stopped{false};
    std::atomic<int> answeredHouses{0};
    fake.around = [&](const FakeERP::Call& call, const std::function<void()>& answer) {
      answer();
      if (call.action == "add_house" && ++answeredHouses == 50) stopped = true;
    };
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    erp.stopSendingWhen([&] { return stopped.load(); });
    auto rows = newStreetRows(4, 50);
    auto results = pushRowsParallel(rows, writerFor(erp), stoppedBy(erp, &stopped));

    ASSERT_EQ(results.size(), rows.size());
    pageCount c = countResults(results);
    EXPECT_TRUE(c.cancelled);
    EXPECT_EQ(c.errors, 0) << "run " << run;
    EXPECT_EQ(c.added, static_cast<long long>(fake.houses().size())) << "run " << run;
    EXPECT_EQ(c.added, answeredHouses.load()) << "run " << run;
    EXPECT_GE(c.added, 50);
    EXPECT_LT(c.added, 50 + kPushWorkers);
  }
}

TEST(PushProgressRegistry, CountsThePageInFlightUntilItLeaves) {
  PushProgressRegistry registry;
  EXPECT_EQ(registry.enter(""), nullptr);  // a page without a key is counted nowhere
  {
    auto first = registry.enter("K");
    first->count({"Added", "a", ""});
    first->count({"Error: x", "b", ""});
    auto seen = registry.snapshot("K");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pushed(), 2);
    EXPECT_EQ(seen->errors, 1);
    {
      auto second = registry.enter("K");  // the next page of the key takes the place
      first->count({"Added", "c", ""});
      second->count({"Exists", "d", ""});
      EXPECT_EQ(registry.snapshot("K")->exists, 1);
      EXPECT_EQ(registry.snapshot("K")->added, 0);
    }
    EXPECT_FALSE(registry.snapshot("K"));
  }
  EXPECT_FALSE(registry.snapshot("K"));
}
