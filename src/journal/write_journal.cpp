/*
 * Keeps runs and their rows in an SQLite file and answers queries about them. A run goes from
 * startRun through record calls to endRun, and reopenRun takes it back to running. One connection,
 * opened on first use, is shared by the methods under mu_; record has a second lock, queueMu_,
 * with which concurrent callers gather their rows into one transaction. Runs left idle are marked
 * interrupted when runs are read, unless a Hold says that work on them is still going on.
 */
#include "journal/write_journal.h"

#include VEMORA_SQLITE_HEADER

#include <algorithm>
#include <initializer_list>

#include "core/json_writer.h"
#include "core/local_time.h"
#include "core/output_file.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/text_forms.h"

namespace vemora {
namespace {

// Executed at each opening, so the statements must tolerate existing tables; IF NOT EXISTS also
// means that a column added here does not reach a file that already has the table. The epoch
// columns serve comparisons, the text times are for display.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  started_epoch INTEGER NOT NULL,
  ended_at TEXT NOT NULL DEFAULT '',
  updated_epoch INTEGER NOT NULL,
  erp_host TEXT NOT NULL DEFAULT '',
  region_code TEXT NOT NULL DEFAULT '',
  region_file TEXT NOT NULL DEFAULT '',
  scope_level TEXT NOT NULL DEFAULT '',
  city_object_id TEXT NOT NULL DEFAULT '',
  city_name TEXT NOT NULL DEFAULT '',
  street_object_id TEXT NOT NULL DEFAULT '',
  street_name TEXT NOT NULL DEFAULT '',
  with_coordinates INTEGER NOT NULL DEFAULT 0,
  with_polygon INTEGER NOT NULL DEFAULT 0,
  overwrite_coordinates INTEGER NOT NULL DEFAULT 0,
  added INTEGER NOT NULL DEFAULT 0,
  existing INTEGER NOT NULL DEFAULT 0,
  errors INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  skipped_done INTEGER NOT NULL DEFAULT 0,
  cause TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS run_rows (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL,
  time TEXT NOT NULL,
  house_guid TEXT NOT NULL DEFAULT '',
  house_object_id TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL DEFAULT '',
  outcome TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  erp_building_id TEXT NOT NULL DEFAULT '',
  created TEXT NOT NULL DEFAULT '',
  lat TEXT NOT NULL DEFAULT '',
  lon TEXT NOT NULL DEFAULT '',
  geocoder TEXT NOT NULL DEFAULT '',
  precision TEXT NOT NULL DEFAULT '',
  previous TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS run_rows_of_run ON run_rows(run_id);
CREATE INDEX IF NOT EXISTS run_rows_of_run_house ON run_rows(run_id, house_guid);
)sql";

// readRun fetches these by position, from 0 for id to 21 for cause, so a change in the order must
// be made there as well.
constexpr const char* kRunColumns =
    "id, kind, state, started_at, ended_at, erp_host, region_code, region_file, scope_level, city_object_id, "
    "city_name, street_object_id, street_name, with_coordinates, with_polygon, overwrite_coordinates, added, "
    "existing, errors, skipped, skipped_done, cause";

// The order is shared by readRow and by the INSERT in commitRows, which puts run_id in front: 13
// columns here, 14 parameters there.
constexpr const char* kRowColumns =
    "time, house_guid, house_object_id, address, outcome, error, erp_building_id, created, lat, lon, geocoder, "
    "precision, previous";

constexpr const char* kInterruptedAtStart = "vemora была остановлена во время записи";
constexpr const char* kInterruptedIdle = "страница перестала запрашивать продолжение (окно закрыто?)";

std::string nowText() { return localTimeWithOffset(std::time(nullptr)); }

// Text that is not an integer reads as 0, so a damaged value does not fail the whole query.
long long readInt(const Statement& stmt, int column) {
  long long value = 0;
  return parseInt64(stmt.columnText(column), value) ? value : 0;
}

journalRun readRun(const Statement& s) {
  journalRun run;
  run.id = readInt(s, 0);
  // An unknown kind or state gets a fallback, which keeps the run listed instead of failing the
  // read. For a state that is interrupted, so the run does not appear to be still going.
  run.kind = runKindOfCode(s.columnText(1)).value_or(runKind::push);
  run.state = runStateOfCode(s.columnText(2)).value_or(runState::interrupted);
  run.startedAt = s.columnText(3);
  run.endedAt = s.columnText(4);
  run.erpHost = s.columnText(5);
  run.regionCode = s.columnText(6);
  run.regionFile = s.columnText(7);
  run.scope = {s.columnText(8), s.columnText(9), s.columnText(10), s.columnText(11), s.columnText(12)};
  run.options = {readInt(s, 13) != 0, readInt(s, 14) != 0, readInt(s, 15) != 0};
  run.counts = {readInt(s, 16), readInt(s, 17), readInt(s, 18), readInt(s, 19), readInt(s, 20)};
  run.cause = s.columnText(21);
  return run;
}

// The objects are kept as a JSON array in one text column; an empty list is stored as "", the same
// as the column's default.
std::string createdText(const std::vector<createdObject>& created) {
  if (created.empty()) return "";
  Json list = Json::array();
  for (const createdObject& o : created) list.push_back({{"kind", o.kind}, {"name", o.name}, {"id", o.id}});
  return list.dump();
}

std::vector<createdObject> createdOf(const std::string& text) {
  std::vector<createdObject> created;
  // With exceptions switched off, text that does not parse, "" included, gives a value that is not
  // an array, and so an empty list.
  Json list = Json::parse(text, nullptr, false);
  if (!list.is_array()) return created;
  for (const Json& o : list) {
    if (!o.is_object()) continue;
    created.push_back({o.value("kind", ""), o.value("name", ""), o.value("id", "")});
  }
  return created;
}

journalRow readRow(const Statement& s) {
  journalRow row;
  row.time = s.columnText(0);
  row.houseGUID = s.columnText(1);
  row.houseObjectID = s.columnText(2);
  row.address = s.columnText(3);
  row.outcome = rowOutcomeOfCode(s.columnText(4)).value_or(rowOutcome::error);
  row.error = s.columnText(5);
  row.erpBuildingID = s.columnText(6);
  row.created = createdOf(s.columnText(7));
  double lat = 0, lon = 0;
  // There is a point only if both texts parse as numbers; commitRows stores "" in both for a row
  // without one.
  if (parseDouble(s.columnText(8), lat) && parseDouble(s.columnText(9), lon)) {
    row.coordinates = journalPoint{lat, lon, s.columnText(10), s.columnText(11)};
  }
  row.previousCoordinates = s.columnText(12);
  return row;
}

// One statement with text parameters, run to its end.
std::expected<void, std::string> runStatement(sqlite3* db, const std::string& sql, std::initializer_list<std::string> texts) {
  // The caller must hold mu_. Numbers may be passed as text as well: SQLite converts them when
  // they are stored in, or compared with, an INTEGER column, and when they are added to one.
  Connection conn(db);
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // SQLite numbers its parameters from 1.
  int index = 1;
  for (const std::string& text : texts) stmt->bindText(index++, text);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace

std::string journalUnavailableText(const std::string& reason) {
  return std::string(kJournalUnavailable) + " (" + reason + "): запись в ERP не начата";
}

WriteJournal::~WriteJournal() {
  if (db_) sqlite3_close_v2(db_);
}

// For callers outside the class. The other methods already hold mu_ when they need the database,
// so they call openLocked directly.
std::expected<void, std::string> WriteJournal::open() {
  std::lock_guard lock(mu_);
  return openLocked();
}

// Does nothing once the database is open. After a failure db_ stays null, so the next call to a
// method that needs the journal tries again.
std::expected<void, std::string> WriteJournal::openLocked() {
  if (db_) return {};
  // A new journal is the owner's alone; SQLite gives its -wal and -shm files the same mode.
  (void)OutputFile::createNew(path_, 0600);
  sqlite3* db = nullptr;
  // NOMUTEX switches off SQLite's own locking of the connection, which is why mu_ must be held
  // while it is in use.
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails: it carries the message, so it is read
    // before the close. Without a handle the text comes from the result code, and closing null
    // does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(message);
  }
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  Connection conn(db);
  // NORMAL in WAL mode: a committed row survives the process being killed; only a failure
  // of the machine itself may lose the last ones.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (auto done = conn.exec(sql); !done) {
      sqlite3_close_v2(db);
      return std::unexpected(done.error());
    }
  }
  db_ = db;
  return {};
}

std::expected<void, std::string> WriteJournal::exec(const std::string& sql) {
  return Connection(db_).exec(sql);
}

// Must be called before this process starts a run: it takes a run still marked running for one cut
// off with the previous process.
std::expected<void, std::string> WriteJournal::tidyAtStart(long long keepDays) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return opened;
  std::string now = nowText();
  if (auto done = runStatement(db_,
                              "UPDATE runs SET state = 'interrupted', ended_at = ?, cause = ? WHERE state = 'running'",
                              {now, kInterruptedAtStart});
      !done) {
    return done;
  }
  // Zero or a negative number of days keeps the whole history; the interrupted runs have been
  // marked by then.
  if (keepDays <= 0) return {};
  // With keepDays 30 the cutoff lies 30 * 86400 = 2592000 seconds back, and runs started before it
  // are deleted.
  std::string cutoff = std::to_string(static_cast<long long>(std::time(nullptr)) - keepDays * 86400);
  if (auto done = exec("BEGIN IMMEDIATE"); !done) return done;
  // The rows go first, because the subquery finds them through the runs that are deleted next. The
  // transaction keeps a failure in between from leaving runs without their rows.
  auto rows = runStatement(db_, "DELETE FROM run_rows WHERE run_id IN (SELECT id FROM runs WHERE started_epoch < ?)",
                          {cutoff});
  // If the first delete failed, the second is skipped and the error is passed on, so one check
  // below covers both.
  auto runs = rows ? runStatement(db_, "DELETE FROM runs WHERE started_epoch < ?", {cutoff}) : rows;
  if (!runs) {
    (void)exec("ROLLBACK");
    return runs;
  }
  return exec("COMMIT");
}

// The state and start time are set here, and the counters begin at the table's zeros; the id,
// state, times and counts in r are ignored.
std::expected<long long, std::string> WriteJournal::startRun(const journalRun& r) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return std::unexpected(opened.error());
  std::time_t now = std::time(nullptr);
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  auto done = runStatement(
      db_,
      "INSERT INTO runs (kind, state, started_at, started_epoch, updated_epoch, erp_host, region_code, region_file, "
      "scope_level, city_object_id, city_name, street_object_id, street_name, with_coordinates, with_polygon, "
      "overwrite_coordinates) VALUES (?, 'running', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::string(runKindCode(r.kind)), localTimeWithOffset(now), std::to_string(now), std::to_string(now),
       r.erpHost, r.regionCode, r.regionFile, r.scope.level, r.scope.cityObjectID, r.scope.cityName,
       r.scope.streetObjectID, r.scope.streetName, flag(r.options.withCoordinates), flag(r.options.withPolygon),
       flag(r.options.overwriteCoordinates)});
  if (!done) return std::unexpected(done.error());
  // The id column is the table's rowid. It is read under the same lock as the insert, so another
  // thread's insert cannot come in between.
  return static_cast<long long>(sqlite3_last_insert_rowid(db_));
}

// The start time and the counters stay, so rows recorded after the reopening add to the earlier
// totals. An id that no run has changes nothing and is not an error.
std::expected<void, std::string> WriteJournal::reopenRun(long long runID) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return opened;
  return runStatement(db_, "UPDATE runs SET state = 'running', ended_at = '', cause = '', updated_epoch = ? WHERE id = ?",
                     {std::to_string(std::time(nullptr)), std::to_string(runID)});
}

std::expected<void, std::string> WriteJournal::endRun(long long runID, runState state, const std::string& cause) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return opened;
  return runStatement(db_, "UPDATE runs SET state = ?, ended_at = ?, cause = ?, updated_epoch = ? WHERE id = ?",
                     {std::string(runStateCode(state)), nowText(), cause, std::to_string(std::time(nullptr)),
                      std::to_string(runID)});
}

// Returns once the row's group has been committed or has failed, so on success the row is in the
// database. Whichever waiting caller finds no commit under way writes the whole queue for the
// others; there is no separate writer thread.
std::expected<void, std::string> WriteJournal::record(long long runID, const journalRow& row, bool counted) {
  std::unique_lock queue(queueMu_);
  // The number is taken under the same lock as the push, so it names the group that will carry
  // this row.
  unsigned long long mine = fillingGroup_;
  queued_.push_back({runID, row, counted});
  // Say group 7 is being written while three workers queue rows: they take number 8 and wait. When
  // 7 ends, one of them commits the three rows as group 8 in a single transaction, and the other
  // two then find committedGroup_ at 8 and leave.
  while (committedGroup_ < mine) {
    if (committing_) {
      groupCommitted_.wait(queue);
      continue;
    }
    committing_ = true;
    // Taking the rows and raising the number happen under one hold of queueMu_: a row queued later
    // belongs to the next group, and none falls between two.
    std::vector<queuedRow> group = std::move(queued_);
    queued_.clear();
    unsigned long long number = fillingGroup_++;
    // Released during the write, so that other workers can queue meanwhile; their rows make up the
    // next group.
    queue.unlock();
    auto done = commitRows(group);
    queue.lock();
    committing_ = false;
    // Raised after a failure too: it says the group is finished, not that it succeeded. Otherwise
    // its workers would go on waiting for rows that are no longer queued.
    committedGroup_ = number;
    if (!done) groupFailures_[number] = done.error();
    // Failures are read by the group's own workers, all awake by the time a few more commit.
    while (!groupFailures_.empty() && groupFailures_.begin()->first + 64 < number) {
      groupFailures_.erase(groupFailures_.begin());
    }
    // Wakes everyone, because this group's workers have to leave and one of the next group has to
    // take over the writing.
    groupCommitted_.notify_all();
  }
  // The group shares one transaction, so one row that cannot be written makes record fail for the
  // others in its group as well.
  if (auto failed = groupFailures_.find(mine); failed != groupFailures_.end()) {
    return std::unexpected(failed->second);
  }
  return {};
}

// Writes the rows and the counters of their runs in one transaction, so the two cannot disagree.
// Called without queueMu_; takes mu_ itself.
std::expected<void, std::string> WriteJournal::commitRows(const std::vector<queuedRow>& rows) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return opened;
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return begun;
  // The lambda gathers the early returns in one place, where the outcome decides between ROLLBACK
  // and COMMIT. The insert statement's scope also ends before either of them runs.
  auto written = [&]() -> std::expected<void, std::string> {
    Connection conn(db_);
    auto insert = conn.prepare(std::string("INSERT INTO run_rows (run_id, ") + kRowColumns +
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    // Summed up per run, so a group needs one UPDATE for each run in it, not one for each row.
    std::map<long long, runCounts> added;
    std::string now = nowText();
    for (const queuedRow& q : rows) {
      const journalRow& row = q.row;
      std::string lat, lon, geocoder, precision;
      if (row.coordinates) {
        lat = formatFloatPlain(row.coordinates->lat);
        lon = formatFloatPlain(row.coordinates->lon);
        geocoder = row.coordinates->geocoder;
        precision = row.coordinates->precision;
      }
      // The statement is reused for the next row, and SQLite refuses new values for a statement
      // that has been stepped and not reset.
      insert->reset();
      insert->bindInt(1, q.runID).bindText(2, now).bindText(3, row.houseGUID).bindText(4, row.houseObjectID);
      insert->bindText(5, row.address).bindText(6, rowOutcomeCode(row.outcome)).bindText(7, row.error);
      insert->bindText(8, row.erpBuildingID).bindText(9, createdText(row.created)).bindText(10, lat);
      insert->bindText(11, lon).bindText(12, geocoder).bindText(13, precision).bindText(14, row.previousCoordinates);
      if (auto stepped = insert->step(); !stepped) return std::unexpected(stepped.error());
      // The entry is made before the counted test: a run with uncounted rows alone still gets its
      // UPDATE, with zeros, and that refreshes updated_epoch so the run does not look idle.
      runCounts& c = added[q.runID];
      if (!q.counted) continue;
      switch (row.outcome) {
        case rowOutcome::added: ++c.added; break;
        case rowOutcome::exists: ++c.exists; break;
        case rowOutcome::error: ++c.errors; break;
        case rowOutcome::skipped: ++c.skipped; break;
      }
    }
    std::string epoch = std::to_string(std::time(nullptr));
    // The sums are added to the stored totals: a run at 10 added whose group brings 3 more and one
    // error goes to 13, with errors up by one.
    for (const auto& [runID, c] : added) {
      auto updated = runStatement(db_,
                                  "UPDATE runs SET added = added + ?, existing = existing + ?, errors = errors + ?, "
                                  "skipped = skipped + ?, updated_epoch = ? WHERE id = ?",
                                  {std::to_string(c.added), std::to_string(c.exists), std::to_string(c.errors),
                                   std::to_string(c.skipped), epoch, std::to_string(runID)});
      if (!updated) return updated;
    }
    return {};
  }();
  if (!written) {
    (void)exec("ROLLBACK");
    return written;
  }
  return exec("COMMIT");
}

// Raises the counter without writing rows; like a recorded row, it also marks the run as active.
std::expected<void, std::string> WriteJournal::addSkippedDone(long long runID, long long count) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return opened;
  return runStatement(db_, "UPDATE runs SET skipped_done = skipped_done + ?, updated_epoch = ? WHERE id = ?",
                     {std::to_string(count), std::to_string(std::time(nullptr)), std::to_string(runID)});
}

// Returns those of the given houses that this run has already added or found existing. Houses with
// just error or skipped rows are left out, so a resumed push can try them again.
std::expected<std::unordered_set<std::string>, std::string> WriteJournal::doneAmong(
    long long runID, const std::vector<std::string>& guids) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return std::unexpected(opened.error());
  Connection conn(db_);
  // One index step per house, however many rows the run has: by the run's own index SQLite
  // would walk every row of the run for each house.
  auto stmt = conn.prepare(
      "SELECT 1 FROM run_rows INDEXED BY run_rows_of_run_house"
      " WHERE run_id = ? AND house_guid = ? AND outcome IN ('added', 'exists') LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_set<std::string> done;
  for (const std::string& guid : guids) {
    // Rows without a GUID are stored with "", so an empty one would match the row of some other
    // house.
    if (guid.empty()) continue;
    stmt->reset();
    stmt->bindInt(1, runID).bindText(2, guid);
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    if (*found) done.insert(guid);
  }
  return done;
}

// Counts instead of setting a flag, so overlapping holds on one run work: the run stays protected
// until the last is gone. The journal must outlive the hold, whose destructor uses it.
WriteJournal::Hold::Hold(WriteJournal& journal, long long runID) : journal_(journal), runID_(runID) {
  std::lock_guard lock(journal_.mu_);
  ++journal_.inFlight_[runID_];
}

WriteJournal::Hold::~Hold() {
  std::lock_guard lock(journal_.mu_);
  // The entry goes with the last hold, so its mere presence tells sweepStaleLocked that the run is
  // busy.
  if (--journal_.inFlight_[runID_] <= 0) journal_.inFlight_.erase(runID_);
  // The run was busy until now: its idle time starts here.
  if (journal_.db_) {
    (void)runStatement(journal_.db_, "UPDATE runs SET updated_epoch = ? WHERE id = ?",
                      {std::to_string(std::time(nullptr)), std::to_string(runID_)});
  }
}

// The caller holds mu_ and has opened the database. No timer calls this; run and runs do so before
// reading, so a stale run changes its state when someone looks.
std::expected<void, std::string> WriteJournal::sweepStaleLocked(std::time_t now) {
  Connection conn(db_);
  auto stale = conn.prepare("SELECT id FROM runs WHERE state = 'running' AND updated_epoch < ?");
  if (!stale) return std::unexpected(stale.error());
  stale->bindInt(1, static_cast<long long>(now) - kRunIdleSeconds);
  // The ids are gathered first and updated afterwards, so the table is not changed while the
  // SELECT is still walking it.
  std::vector<long long> idle;
  for (;;) {
    auto more = stale->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    long long id = readInt(*stale, 0);
    if (!inFlight_.contains(id)) idle.push_back(id);
  }
  for (long long id : idle) {
    auto done = runStatement(db_, "UPDATE runs SET state = 'interrupted', ended_at = ?, cause = ? WHERE id = ?",
                            {localTimeWithOffset(now), kInterruptedIdle, std::to_string(id)});
    if (!done) return done;
  }
  return {};
}

// An error means the journal could not be read; a success holding an empty optional means that
// there is no run with this id.
std::expected<std::optional<journalRun>, std::string> WriteJournal::run(long long runID) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return std::unexpected(opened.error());
  if (auto swept = sweepStaleLocked(std::time(nullptr)); !swept) return std::unexpected(swept.error());
  Connection conn(db_);
  auto stmt = conn.prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bindInt(1, runID);
  auto found = stmt->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<journalRun>();
  return std::optional<journalRun>(readRun(*stmt));
}

// Newest first, since ids grow as runs are added. SQLite reads a negative LIMIT as no limit, so
// the range is the caller's to keep.
std::expected<std::vector<journalRun>, std::string> WriteJournal::runs(long long limit) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return std::unexpected(opened.error());
  if (auto swept = sweepStaleLocked(std::time(nullptr)); !swept) return std::unexpected(swept.error());
  Connection conn(db_);
  auto stmt = conn.prepare(std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY id DESC LIMIT ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bindInt(1, limit);
  std::vector<journalRun> list;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return list;
    list.push_back(readRun(*stmt));
  }
}

// The count and the page are read under one hold of mu_, so no row recorded through this journal
// can come between them.
std::expected<journalRowPage, std::string> WriteJournal::rows(long long runID, std::optional<rowOutcome> outcome,
                                                              long long limit, long long offset) {
  std::lock_guard lock(mu_);
  if (auto opened = openLocked(); !opened) return std::unexpected(opened.error());
  // Both queries share this condition, so the total fits the pages. An empty code makes the first
  // half of the OR true and lets rows of every outcome through; the code is bound twice for that
  // reason.
  std::string filter = " FROM run_rows WHERE run_id = ? AND (? = '' OR outcome = ?)";
  std::string code = outcome ? std::string(rowOutcomeCode(*outcome)) : "";
  Connection conn(db_);
  journalRowPage page;
  auto count = conn.prepare("SELECT COUNT(*)" + filter);
  if (!count) return std::unexpected(count.error());
  count->bindInt(1, runID).bindText(2, code).bindText(3, code);
  auto counted = count->step();
  if (!counted) return std::unexpected(counted.error());
  page.total = *counted ? readInt(*count, 0) : 0;
  // Ordering by id is the order of recording and keeps pages from overlapping: limit 500 with
  // offset 1000 gives the 1001st to the 1500th matching row.
  auto stmt = conn.prepare(std::string("SELECT ") + kRowColumns + filter + " ORDER BY id LIMIT ? OFFSET ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bindInt(1, runID).bindText(2, code).bindText(3, code).bindInt(4, limit).bindInt(5, std::max(offset, 0LL));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return page;
    page.rows.push_back(readRow(*stmt));
  }
}

}  // namespace vemora
