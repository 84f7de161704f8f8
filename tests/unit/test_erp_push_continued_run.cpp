// The run a bulk-push page continues, on a real journal: a page names a running run or
// resumes a stopped one in the same ERP, takes the run's scope and options over its own, and
// skips the houses the run has written.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "erp/push_continued_run.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

struct ContinuedRun : ::testing::Test {
  fs::path dir = makeTemporaryDirectory("vemora-continued-");
  std::unique_ptr<WriteJournal> opened = std::make_unique<WriteJournal>((dir / kJournalFileName).string());
  WriteJournal& journal = *opened;
  // The journal closes before its directory goes: Windows refuses to remove an open file.
  ~ContinuedRun() override {
    opened.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A street push into erp.example with coordinates, ended as `state` (running when none).
  long long pushRun(std::optional<runState> state) {
    journalRun run;
    run.kind = runKind::push;
    run.erpHost = "erp.example";
    run.regionCode = "69";
    run.scope = {"street", "10", "Тверь", "20", "Ленина"};
    run.options.withCoordinates = true;
    long long id = journal.startRun(run).value();
    if (state) {
      EXPECT_TRUE(journal.endRun(id, *state, ""));
    }
    return id;
  }
  static PushPageRequest page(long long runID, long long resumeRun) {
    PushPageRequest req;
    req.ERPURL = "http://erp.example/api.php";
    req.RegionCode = "77";
    req.Offset = 3000;
    req.RunID = runID;
    req.ResumeRun = resumeRun;
    return req;
  }
};

}  // namespace

TEST_F(ContinuedRun, AFirstPageHasNone) {
  PushPageRequest req = page(0, 0);
  auto run = continuedRun(journal, req);
  ASSERT_TRUE(run);
  EXPECT_FALSE(*run);
  EXPECT_EQ(req.RegionCode, "77");
}

TEST_F(ContinuedRun, RunsThatCannotBeContinued) {
  long long running = pushRun(std::nullopt);
  long long done = pushRun(runState::done);
  long long stopped = pushRun(runState::stopped);
  struct {
    long long runID, resumeRun;
    const char* url;
    PushRefusal::Kind kind;
  } cases[] = {
      {999, 0, "http://erp.example/api.php", PushRefusal::Kind::NotFound},
      {0, 999, "http://erp.example/api.php", PushRefusal::Kind::NotFound},
      {done, 0, "http://erp.example/api.php", PushRefusal::Kind::Conflict},
      {0, done, "http://erp.example/api.php", PushRefusal::Kind::Conflict},
      {stopped, 0, "http://erp.example/api.php", PushRefusal::Kind::Conflict},
      // Its rows are written in its own ERP only.
      {0, stopped, "http://other.example/api.php", PushRefusal::Kind::Conflict},
  };
  for (const auto& c : cases) {
    PushPageRequest req = page(c.runID, c.resumeRun);
    req.ERPURL = c.url;
    auto run = continuedRun(journal, req);
    ASSERT_FALSE(run) << c.runID << "/" << c.resumeRun;
    EXPECT_EQ(run.error().kind, c.kind) << run.error().text;
  }
  PushPageRequest next = page(running, 0);
  EXPECT_TRUE(continuedRun(journal, next));
}

TEST_F(ContinuedRun, AResumedRunGoesOnOverItsOwnScopeFromItsStart) {
  long long stopped = pushRun(runState::stopped);
  PushPageRequest req = page(0, stopped);
  req.Options.withPolygon = true;
  auto run = continuedRun(journal, req);
  ASSERT_TRUE(run) << run.error().text;
  ASSERT_TRUE(*run);
  EXPECT_EQ((*run)->id, stopped);
  EXPECT_EQ(req.RegionCode, "69");
  EXPECT_EQ(req.CityObjectID, "10");
  EXPECT_EQ(req.StreetObjectID, "20");
  EXPECT_TRUE(req.Options.withCoordinates);
  EXPECT_FALSE(req.Options.withPolygon);
  EXPECT_EQ(req.Offset, 0);
  EXPECT_EQ(journal.run(stopped).value()->state, runState::running);
}

TEST_F(ContinuedRun, RowsTheRunWroteAreSkippedAndCounted) {
  long long id = pushRun(std::nullopt);
  journalRow added;
  added.houseGUID = "g-1";
  ASSERT_TRUE(journal.record(id, added));
  std::vector<erpRow> rows(3);
  rows[0].HouseGUID = "g-1";
  rows[1].HouseGUID = "g-2";
  rows[2].HouseGUID = "g-3";

  auto todo = rowsNotDone(journal, id, rows);
  ASSERT_TRUE(todo) << todo.error();
  ASSERT_EQ(todo->size(), 2u);
  EXPECT_EQ((*todo)[0].HouseGUID, "g-2");
  EXPECT_EQ((*todo)[1].HouseGUID, "g-3");
  EXPECT_EQ(journal.run(id).value()->counts.skippedDone, 1);
}
