#pragma once
// The journal of ERP writes: an SQLite file in the working directory (WAL, owner-only) that
// keeps every run that writes into the ERP and every row it wrote, so that an operator can
// tell what was written where and continue a push that stopped.
//
// Locking: mu_ guards the one connection; every call holds it for one statement or one
// transaction. Rows are committed in groups: a worker queues its row under queueMu_ and either
// waits for the group that holds it to be committed or, when no commit is under way, commits
// every queued row itself in one transaction. So the twenty workers of a push never queue
// behind twenty commits, and record() still returns only once its row is on file.
// Lock order: queueMu_ is never held while mu_ is taken.
// Invariants: a row is committed together with its run's counters (one transaction), so the
// counters always equal the counted rows; a run stays "running" only while a page of it is in
// flight or was lately (sweepStale turns the others "interrupted"). The file is opened on
// first use and again after a failed opening, so a journal made writable again works without
// a restart.

#include <condition_variable>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "journal/journal_records.h"

struct sqlite3;

namespace vemora {

inline constexpr const char* kJournalFileName = "vemora-journal.sqlite";
inline constexpr long long kDefaultJournalKeepDays = 365;
// A push run whose page loop has not come back for this long is taken as interrupted.
inline constexpr long long kRunIdleSeconds = 60;

// The start of every answer that refuses a run because the journal cannot take it.
inline constexpr std::string_view kJournalUnavailable = "Журнал записей в ERP недоступен";

// "Журнал записей в ERP недоступен (…): запись в ERP не начата"
std::string journalUnavailableText(const std::string& reason);

struct journalRowPage {
  long long total = 0;  // rows matching the filter
  std::vector<journalRow> rows;
};

class WriteJournal {
 public:
  explicit WriteJournal(std::string path) : path_(std::move(path)) {}
  ~WriteJournal();
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;

  const std::string& path() const { return path_; }

  // Opens the file when it is not open yet; the reason when it cannot be.
  std::expected<void, std::string> open();

  // Start-up: runs left "running" by an earlier process become "interrupted", and runs that
  // started more than `keepDays` days ago (none when keepDays <= 0) are removed with their rows.
  std::expected<void, std::string> tidyAtStart(long long keepDays);

  // A new run, "running" from now, with the given kind, place, scope and options.
  std::expected<long long, std::string> startRun(const journalRun& run);
  // Makes a run "running" again (a resumed push); its counters go on.
  std::expected<void, std::string> reopenRun(long long runID);
  std::expected<void, std::string> endRun(long long runID, runState state, const std::string& cause);

  // Records one row (its time set now); a counted row adds to its run's counters.
  std::expected<void, std::string> record(long long runID, const journalRow& row, bool counted = true);
  std::expected<void, std::string> addSkippedDone(long long runID, long long count);
  // Of `guids`, those the run records as added or existing.
  std::expected<std::unordered_set<std::string>, std::string> doneAmong(long long runID,
                                                                        const std::vector<std::string>& guids);

  // A page or a run in flight: its run is not idle, however long it takes.
  class Hold {
   public:
    Hold(WriteJournal& journal, long long runID);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    WriteJournal& journal_;
    long long runID_;
  };

  std::expected<std::optional<journalRun>, std::string> run(long long runID);
  // Newest first; idle runs are first marked interrupted.
  std::expected<std::vector<journalRun>, std::string> runs(long long limit);
  std::expected<journalRowPage, std::string> rows(long long runID, std::optional<rowOutcome> outcome,
                                                  long long limit, long long offset);

 private:
  std::expected<void, std::string> openLocked();
  std::expected<void, std::string> exec(const std::string& sql);
  std::expected<void, std::string> sweepStaleLocked(std::time_t now);

  struct queuedRow {
    long long runID;
    journalRow row;
    bool counted;
  };
  // One transaction for the rows and the counters they add to.
  std::expected<void, std::string> commitRows(const std::vector<queuedRow>& rows);

  std::string path_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;            // guarded by mu_
  std::map<long long, int> inFlight_;  // guarded by mu_: holds per run

  std::mutex queueMu_;
  std::condition_variable groupCommitted_;
  std::vector<queuedRow> queued_;          // guarded by queueMu_: the group being filled
  unsigned long long fillingGroup_ = 1;    // guarded by queueMu_
  unsigned long long committedGroup_ = 0;  // guarded by queueMu_: the last group done
  bool committing_ = false;                // guarded by queueMu_
  std::map<unsigned long long, std::string> groupFailures_;  // guarded by queueMu_: recent ones
};

}  // namespace vemora
