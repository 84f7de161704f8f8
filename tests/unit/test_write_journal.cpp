// The journal of ERP writes on a real SQLite file: rows and their run's counters go together,
// a resumed run knows the houses it wrote, runs an earlier process left unfinished read as
// interrupted, old runs go, a journal that cannot be opened says why; the rows as a file.

#include <gtest/gtest.h>

#include VEMORA_SQLITE_HEADER

#include <filesystem>
#include <fstream>
#include <thread>

#include "journal/journal_csv.h"
#include "journal/write_journal.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

struct JournalFile : ::testing::Test {
  fs::path dir = makeTemporaryDirectory("vemora-journal-");
  std::string path = (dir / kJournalFileName).string();
  ~JournalFile() override { fs::remove_all(dir); }

  static journalRun streetPush() {
    journalRun run;
    run.erpHost = "erp.example:8080";
    run.regionCode = "69";
    run.scope = {"street", "10", "Тверь", "20", "Ленина"};
    return run;
  }
  static journalRow row(std::string guid, rowOutcome outcome) {
    journalRow r;
    r.houseGUID = std::move(guid);
    r.address = "Тверь, Ленина 5";
    r.outcome = outcome;
    return r;
  }
};

TEST_F(JournalFile, RowsAndCountersGoTogether) {
  WriteJournal journal(path);
  long long id = journal.startRun(streetPush()).value();
  journalRow added = row("g1", rowOutcome::added);
  added.erpBuildingID = "77";
  added.created = {{"street", "ул. Ленина", "5"}};
  added.coordinates = journalPoint{56.85, 35.9, "yandex", "house"};
  added.previousCoordinates = "56.8,35.8";
  ASSERT_TRUE(journal.record(id, added));
  ASSERT_TRUE(journal.record(id, row("g2", rowOutcome::exists)));
  ASSERT_TRUE(journal.record(id, row("g3", rowOutcome::error)));
  ASSERT_TRUE(journal.record(id, row("g4", rowOutcome::skipped), /*counted=*/false));
  ASSERT_TRUE(journal.addSkippedDone(id, 7));
  ASSERT_TRUE(journal.endRun(id, runState::stopped, "остановлено оператором"));

  journalRun run = journal.run(id).value().value();
  EXPECT_EQ(run.state, runState::stopped);
  EXPECT_TRUE(run.resumable());
  EXPECT_EQ(run.cause, "остановлено оператором");
  EXPECT_EQ(run.erpHost, "erp.example:8080");
  EXPECT_EQ(run.scope.streetName, "Ленина");
  EXPECT_FALSE(run.endedAt.empty());
  EXPECT_EQ((std::vector<long long>{run.counts.added, run.counts.exists, run.counts.errors, run.counts.skipped,
                                    run.counts.skippedDone}),
            (std::vector<long long>{1, 1, 1, 0, 7}));

  journalRowPage all = journal.rows(id, std::nullopt, 10, 0).value();
  ASSERT_EQ(all.total, 4);
  const journalRow& first = all.rows.front();
  EXPECT_EQ(first.houseGUID, "g1");
  EXPECT_EQ(first.erpBuildingID, "77");
  ASSERT_EQ(first.created.size(), 1u);
  EXPECT_EQ(first.created[0].name, "ул. Ленина");
  ASSERT_TRUE(first.coordinates);
  EXPECT_EQ(first.coordinates->lat, 56.85);
  EXPECT_EQ(first.coordinates->geocoder, "yandex");
  EXPECT_EQ(first.previousCoordinates, "56.8,35.8");
  EXPECT_EQ(journal.rows(id, rowOutcome::error, 10, 0).value().rows.at(0).houseGUID, "g3");
  EXPECT_EQ(journal.rows(id, std::nullopt, 2, 2).value().rows.at(0).houseGUID, "g3");

  // What a resumed run skips: only the houses it added or found.
  auto done = journal.doneAmong(id, {"g1", "g2", "g3", "g4", "g5", ""}).value();
  EXPECT_EQ(done, (std::unordered_set<std::string>{"g1", "g2"}));
}

// Twenty workers recording at once, as a push's do: every row lands once, with its counter.
TEST_F(JournalFile, RowsRecordedAtOnceAllLandWithTheirCounters) {
  WriteJournal journal(path);
  long long a = journal.startRun(streetPush()).value();
  long long b = journal.startRun(streetPush()).value();
  constexpr int kWorkers = 20, kRows = 50;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kRows; ++i) {
          rowOutcome outcome = i % 2 ? rowOutcome::added : rowOutcome::exists;
          EXPECT_TRUE(journal.record(w % 2 ? a : b, row(std::to_string(w) + "-" + std::to_string(i), outcome)));
        }
      });
    }
  }
  for (long long id : {a, b}) {
    journalRun run = journal.run(id).value().value();
    EXPECT_EQ(run.counts.added + run.counts.exists, kWorkers / 2 * kRows);
    EXPECT_EQ(run.counts.added, run.counts.exists);
    EXPECT_EQ(journal.rows(id, std::nullopt, 1, 0).value().total, kWorkers / 2 * kRows);
  }
}

TEST_F(JournalFile, StartUpInterruptsUnfinishedRunsAndRemovesOldOnes) {
  long long unfinished = 0, finished = 0;
  {
    WriteJournal earlier(path);
    unfinished = earlier.startRun(streetPush()).value();
    ASSERT_TRUE(earlier.record(unfinished, row("g1", rowOutcome::added)));
    finished = earlier.startRun(streetPush()).value();
    ASSERT_TRUE(earlier.endRun(finished, runState::done, ""));
  }
  WriteJournal journal(path);
  ASSERT_TRUE(journal.tidyAtStart(kDefaultJournalKeepDays));
  journalRun run = journal.run(unfinished).value().value();
  EXPECT_EQ(run.state, runState::interrupted);
  EXPECT_TRUE(run.resumable());
  EXPECT_EQ(run.counts.added, 1);
  EXPECT_EQ(journal.run(finished).value()->state, runState::done);

  ASSERT_TRUE(journal.tidyAtStart(0));
  EXPECT_EQ(journal.runs(10).value().size(), 2u) << "0 or less keeps everything";

  // The unfinished run started 400 days ago: a keep of 365 days removes it with its rows.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string aged = "UPDATE runs SET started_epoch = started_epoch - 400 * 86400 WHERE id = " + std::to_string(unfinished);
  ASSERT_EQ(sqlite3_exec(db, aged.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(journal.tidyAtStart(365));
  auto left = journal.runs(10).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, finished);
  EXPECT_EQ(journal.rows(unfinished, std::nullopt, 10, 0).value().total, 0);
}

TEST_F(JournalFile, NewestRunsFirstAndKindsKeepTheirCodes) {
  WriteJournal journal(path);
  journalRun backfill = streetPush();
  backfill.kind = runKind::backfill;
  long long a = journal.startRun(streetPush()).value();
  long long b = journal.startRun(backfill).value();
  auto runs = journal.runs(10).value();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, b);
  EXPECT_EQ(runs[0].kind, runKind::backfill);
  EXPECT_FALSE(runs[0].resumable()) << "only a batch push is continued";
  EXPECT_EQ(runs[1].id, a);
  EXPECT_FALSE(journal.run(a + 100).value().has_value());
}

TEST_F(JournalFile, AJournalThatCannotBeOpenedSaysWhy) {
  fs::create_directory(path);  // the journal's name taken by a directory
  WriteJournal journal(path);
  auto started = journal.startRun(streetPush());
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_TRUE(journalUnavailableText(started.error()).starts_with(kJournalUnavailable));
  // Once the obstacle is gone the same journal opens.
  fs::remove(path);
  EXPECT_TRUE(journal.startRun(streetPush()));
}

TEST(JournalRecords, HostWithoutUserInfoPathOrQuery) {
  struct Case {
    std::string url, host;
  };
  for (const Case& c : std::vector<Case>{
           {"https://erp.example/api.php?key=secret", "erp.example"},
           {"http://user:pass@erp.example:8080/api", "erp.example:8080"},
           {"erp.example/api", "erp.example"},
           {"http://[::1]:81#x", "[::1]:81"},
       }) {
    EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  }
}

TEST(JournalCsv, HeadRowsAndTheFileName) {
  journalRow r;
  r.time = "2026-12-18T09:30:12+03:00";
  r.houseGUID = "g1";
  r.address = "Тверь; Ленина 5";
  r.outcome = rowOutcome::exists;
  r.created = {{"city", "Тверь", "3"}, {"street", "ул. Ленина", ""}};
  r.coordinates = journalPoint{56.85, 35.9, "osm", "house"};
  std::string out = journalCsvHead();
  appendJournalCsvRow(out, r);
  EXPECT_EQ(out,
            "\xEF\xBB\xBF"
            "Время;GUID дома;ID дома;Адрес;Итог;ID здания в ERP;Созданные объекты;Координаты;Геокодер;Точность;"
            "Прежние координаты;Ошибка\r\n"
            "2026-12-18T09:30:12+03:00;g1;;\"Тверь; Ленина 5\";уже есть;;city Тверь #3, street ул. Ленина;"
            "56.85,35.9;osm;house;;\r\n");

  journalRun run;
  run.id = 12;
  run.startedAt = "2026-12-18T09:30:12+03:00";
  run.regionCode = "69";
  run.scope = {"street", "1", "Тверь", "2", "Ленина/Советская"};
  EXPECT_EQ(journalFileName(run), "журнал_загрузка_Тверь_Ленина_Советская_2026-12-18_0930.csv");
  run.scope = {"region", "", "", "", ""};
  run.kind = runKind::backfill;
  EXPECT_EQ(journalFileName(run), "журнал_координаты_регион 69_2026-12-18_0930.csv");
  EXPECT_TRUE(journalContentDisposition(run).starts_with(
      "attachment; filename=\"journal_12.csv\"; filename*=UTF-8''%D0%B6"));
}

}  // namespace
