#include "erp/push_api.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/json_answer.h"
#include "core/text.h"
#include "erp/cancel_flags.h"
#include "erp/erp_rows.h"
#include "erp/push_journal.h"
#include "erp/push_page.h"
#include "erp/request_body.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_services.h"
#include "regions/region_database.h"

namespace vemora {
namespace {

// The body of POST /api/push_to_erp.
struct pushRequest {
  std::string ERPURL;
  std::string ERPKey;
  std::string RegionCode;
  std::string CityObjectID;
  std::string StreetObjectID;
  pushOptions Options;  // "with_coordinates", "with_polygon", "overwrite_coordinates"
  long long Offset = 0;
  long long RunID = 0;      // the journal's run an earlier page of this push started
  long long ResumeRun = 0;  // a stopped run to continue from its scope's first row
};

// The push's options of a request body; false when one of them is not a boolean.
bool takePushOptions(const Json& object, pushOptions& options) {
  return takeBool(object, "with_coordinates", options.withCoordinates) &&
         takeBool(object, "with_polygon", options.withPolygon) &&
         takeBool(object, "overwrite_coordinates", options.overwriteCoords) &&
         takeBool(object, "ignore_saved_coordinates", options.ignoreSavedCoordinates);
}

std::optional<pushRequest> decodePushRequest(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  pushRequest req;
  bool ok = takeText(*object, "erp_url", req.ERPURL) && takeText(*object, "erp_key", req.ERPKey) &&
            takeText(*object, "region_code", req.RegionCode) &&
            takeText(*object, "city_object_id", req.CityObjectID) &&
            takeText(*object, "street_object_id", req.StreetObjectID) &&
            takePushOptions(*object, req.Options) && takeInt(*object, "offset", req.Offset) &&
            takeInt(*object, "run_id", req.RunID) && takeInt(*object, "resume_run", req.ResumeRun);
  if (!ok) return std::nullopt;
  return req;
}

std::optional<pushAddressRequest> decodePushAddressRequest(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  pushAddressRequest req;
  std::pair<const char*, std::string*> texts[] = {
      {"erp_url", &req.ERPURL},
      {"erp_key", &req.ERPKey},
      {"region_code", &req.RegionCode},
      {"city_object_id", &req.CityObjectID},
      {"street_object_id", &req.StreetObjectID},
      {"house_object_guid", &req.HouseObjectGUID},
      {"house_object_id", &req.HouseObjectID},
      {"housenum", &req.HouseNum},
      {"house_add_num_1", &req.HouseAddNum1},
      {"house_add_num_2", &req.HouseAddNum2},
  };
  for (auto& [name, field] : texts) {
    if (!takeText(*object, name, *field)) return std::nullopt;
    *field = trimSpace(*field);
  }
  if (!takePushOptions(*object, req.Options)) return std::nullopt;
  return req;
}

constexpr std::string_view kRunCancelledCause = "остановлено оператором";

Json zeroStats() { return Json{{"added", 0}, {"exists", 0}, {"errors", 0}}; }

struct pageOutcome {
  std::vector<rowResult> results;
  std::optional<std::string> erpFailure;  // why the ERP, a geocoder or the journal made the page stop early
  long long fromCache = 0;                // lookups answered from the kept answers
};

// Rows stop being started, and rows under way stop before their next call, once the key is
// cancelled, the client has gone away, or the ERP refuses the key or keeps failing the same way.
// Every row is in the journal before anything counts it; once the journal fails, the page
// stops as it does when the ERP fails.
pageOutcome pushPage(App& app, PushProgressRegistry& progress, const pushRequest& req, const std::string& cancelKey,
                     const CancelToken& client, const std::vector<erpRow>& rows, pushRunRecorder& recorder) {
  erpIntegrator erp(req.ERPURL, req.ERPKey, *app.httpClient);
  auto entry = progress.enter(cancelKey);
  auto stopped = [&app, &cancelKey, &client, &recorder] {
    return (!cancelKey.empty() && isCancelled(app, cancelKey)) || client.cancelled() || recorder.failed();
  };
  // The page's lookups share one run: one stop when a geocoder refuses more, one count.
  geocodeRun geocoding(app.geocoding.get(), {.useCache = !req.Options.ignoreSavedCoordinates,
                                             .stop = stopped,
                                             .waiting = [&entry](bool yes) {
                                               if (entry) entry->waiting(yes);
                                             }});
  // A row whose lookup the geocoder refused is not written without its coordinates.
  erp.stopSendingWhen([&] { return stopped() || geocoding.stopCause().has_value(); });
  cancelCheck cancelled = [&] {
    return stopped() || erp.stopCause().has_value() || geocoding.stopCause().has_value();
  };
  // Every pause of the page ends at once when the push is cancelled.
  geocodeSleeper sleep = sleepUntilStopped(cancelled);
  rowGeocoder geocode = appRowGeocoder(app, geocoding, sleep);
  rowPusher push = [&](const erpRow& row) {
    rowResult result = processOneRow(geocode, erp, req.Options, row);
    if (entry) entry->fromCache(geocoding.fromCache());
    // Unrecorded, the row is not counted: the page's answer says what happened to it.
    if (!recorder.record(row, result)) return rowResult{std::string(kStatusCancelled), result.addr, "", {}};
    if (entry) entry->count(result);
    return result;
  };
  // Nominatim's pause must lie between consecutive geocoder requests of the page.
  pageOutcome out;
  if (req.Options.withCoordinates && app.geo.provider == "osm") {
    out.results = pushRowsSequential(rows, push, cancelled, [&](std::chrono::milliseconds d) { sleep(d); });
  } else {
    out.results = pushRowsParallel(rows, push, cancelled);
  }
  out.erpFailure = recorder.failure();
  if (!out.erpFailure) out.erpFailure = erp.stopCause();
  if (!out.erpFailure) out.erpFailure = geocoding.stopCause();
  out.fromCache = geocoding.fromCache();
  return out;
}

// The page's rows with their settlements' and streets' type words.
std::expected<std::vector<erpRow>, std::string> readPage(App& app, RegionObjectTypes& types, Request& r,
                                                         const pushRequest& req) {
  auto lease = app.db->acquire(&r.cancel);
  if (!lease) return std::unexpected(lease.error());
  auto rows = readPushPage(**lease, {req.RegionCode, req.CityObjectID, req.StreetObjectID}, req.Offset);
  if (!rows || rows->empty()) return rows;
  auto known = types.of(**lease, app.dbGeneration);
  if (!known) return std::unexpected(known.error());
  if (*known) (*known)->annotate(*rows);
  return rows;
}

// How a page ended for its run: stopped by the ERP or the journal ("erp_error" with the
// cause), cancelled, the last page of the scope, or one of many.
struct pageEnd {
  Json answer;
  std::optional<runState> runEnd;  // the run's state when this page ended it
  std::string cause;
};

// A stopped or cancelled page counts only the rows that were pushed; a page that went through
// counts all its rows, those skipped as already written included, so the next page starts
// after them.
pageEnd endOfPage(size_t rowCount, const pageOutcome& outcome) {
  pageCount count = countResults(outcome.results);
  auto processed = static_cast<long long>(rowCount);
  if (outcome.erpFailure) {
    return {Json{{"finished", true}, {"erp_error", *outcome.erpFailure}, {"processed_count", count.pushed()},
                 {"stats", statsWithDetails(count)}},
            runState::error, *outcome.erpFailure};
  }
  if (count.cancelled) {
    return {Json{{"finished", true}, {"cancelled", true}, {"processed_count", count.pushed()},
                 {"stats", statsWithDetails(count)}},
            runState::stopped, std::string(kRunCancelledCause)};
  }
  bool finished = processed < kPushPageSize;
  return {Json{{"finished", finished}, {"processed_count", processed}, {"stats", statsWithDetails(count)}},
          finished ? std::optional(runState::done) : std::nullopt, ""};
}

// The journal's run of one page, when it has one.
struct pageRun {
  WriteJournal& journal;
  std::optional<long long> id;

  // Ends the run; a journal that fails here has already refused the page's rows, or leaves
  // the run "running" until the next start-up calls it interrupted.
  void end(runState state, const std::string& cause) const {
    if (id) (void)journal.endRun(*id, state, cause);
  }
  Json stamped(Json answer) const {
    if (id) answer["run_id"] = *id;
    return answer;
  }
};

struct runRefusal {
  int status;
  std::string text;
};

// The run a page continues: the one an earlier page of the push started ("run_id"), or a
// stopped one to resume ("resume_run"); its scope and options replace the request's. None for
// the first page of a new push.
std::expected<std::optional<journalRun>, runRefusal> continuedRun(WriteJournal& journal, pushRequest& req) {
  bool resume = req.ResumeRun > 0;
  long long id = resume ? req.ResumeRun : req.RunID;
  if (id <= 0) return std::nullopt;
  auto found = journal.run(id);
  if (!found) return std::unexpected(runRefusal{503, journalUnavailableText(found.error())});
  if (!*found) return std::unexpected(runRefusal{404, fmt::format("Запуск {} не найден в журнале", id)});
  journalRun& run = **found;
  bool going = run.kind == runKind::push && (run.state == runState::running || run.state == runState::interrupted);
  if (resume ? !run.resumable() : !going) {
    return std::unexpected(runRefusal{
        409, fmt::format("Запуск {} нельзя продолжить: {}, {}", id, runKindWord(run.kind), runStateWord(run.state))});
  }
  // The rows the run wrote are written in its ERP only: in another one they would be missing.
  if (resume && urlHost(req.ERPURL) != run.erpHost) {
    return std::unexpected(
        runRefusal{409, fmt::format("Запуск {} писал в другой ERP ({}): продолжить его можно только там", id, run.erpHost)});
  }
  // A run's pages cover its own scope with its own options, whatever a page's body says.
  req.RegionCode = run.regionCode;
  req.CityObjectID = run.scope.cityObjectID;
  req.StreetObjectID = run.scope.streetObjectID;
  req.Options = {run.options.withCoordinates, run.options.withPolygon, run.options.overwriteCoordinates};
  if (resume) req.Offset = 0;
  if (run.state != runState::running) {
    if (auto reopened = journal.reopenRun(id); !reopened) {
      return std::unexpected(runRefusal{503, journalUnavailableText(reopened.error())});
    }
    run.state = runState::running;
  }
  return std::move(*found);
}

// The rows the run has not yet added or found existing; the skipped ones are counted on it.
std::expected<std::vector<erpRow>, std::string> rowsNotDone(WriteJournal& journal, long long runID,
                                                            const std::vector<erpRow>& rows) {
  std::vector<std::string> guids;
  for (const erpRow& row : rows) guids.push_back(row.HouseGUID);
  auto done = journal.doneAmong(runID, guids);
  if (!done) return std::unexpected(journalUnavailableText(done.error()));
  std::vector<erpRow> todo;
  for (const erpRow& row : rows) {
    if (!done->contains(row.HouseGUID)) todo.push_back(row);
  }
  if (todo.size() < rows.size()) {
    auto counted = journal.addSkippedDone(runID, static_cast<long long>(rows.size() - todo.size()));
    if (!counted) return std::unexpected(journalUnavailableText(counted.error()));
  }
  return todo;
}

std::string resultKind(const std::string& status) {
  if (status == kStatusAdded || status == kStatusExists) return status;
  if (status.starts_with("Skipped")) return "skipped";
  return "error";
}

std::expected<erpRow, oneRowError> firstRow(Statement& stmt) {
  auto more = stmt.step();
  if (!more) return std::unexpected(oneRowError{oneRowError::Kind::Database, more.error()});
  if (!*more) return std::unexpected(oneRowError{oneRowError::Kind::NotFound, "no rows in result set"});
  auto row = scanERPRow(stmt);
  if (!row) return std::unexpected(oneRowError{oneRowError::Kind::Database, row.error()});
  return *row;
}

void answerRowError(ResponseWriter& w, const oneRowError& err) {
  switch (err.kind) {
    case oneRowError::Kind::NotFound: return writeError(w, 404, "Address not found");
    case oneRowError::Kind::BadRequest: return writeError(w, 400, err.text);
    case oneRowError::Kind::Database: return writeError(w, 500, "Database error: " + err.text);
  }
}

}  // namespace

void handlePushToERP(App& app, PushProgressRegistry& progress, RegionObjectTypes& types, WriteJournal& journal,
                     ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  auto req = decodePushRequest(r.body);
  if (!req) return writeError(w, 400, "No JSON data");
  std::string cancelKey = trimSpace(r.header("X-API-Key"));
  req->ERPURL = trimSpace(req->ERPURL);
  req->RegionCode = trimSpace(req->RegionCode);
  req->CityObjectID = trimSpace(req->CityObjectID);
  req->StreetObjectID = trimSpace(req->StreetObjectID);
  req->Offset = std::max(req->Offset, 0LL);
  if (req->ERPURL.empty() || isBlank(req->ERPKey)) return writeError(w, 400, "ERP URL and Key required");
  auto continued = continuedRun(journal, *req);
  if (!continued) return writeError(w, continued.error().status, continued.error().text);
  pageRun run{journal, *continued ? std::optional((*continued)->id) : std::nullopt};

  // A run that starts from the beginning clears an earlier cancel of its key.
  if (req->Offset == 0 && !cancelKey.empty()) setCancelled(app, cancelKey, false);
  if (!cancelKey.empty() && isCancelled(app, cancelKey)) {
    run.end(runState::stopped, std::string(kRunCancelledCause));
    return writeJSON(w, 200, run.stamped(Json{{"finished", true}, {"cancelled", true}, {"stats", zeroStats()}}));
  }
  if (req->Options.withCoordinates) {
    if (auto ready = coordinatesGeocoderReady(app); !ready.ready) {
      run.end(runState::error, ready.message);
      return writeError(w, 503, ready.message);
    }
  }
  auto rows = readPage(app, types, r, *req);
  if (!rows) {
    run.end(runState::error, "Database error: " + rows.error());
    return writeError(w, 500, "Database error: " + rows.error());
  }
  if (rows->empty()) {
    run.end(runState::done, "");
    return writeJSON(w, 200, run.stamped(Json{{"finished", true}, {"processed_count", 0}, {"stats", zeroStats()}}));
  }
  if (!run.id) {
    pushSelection scope{req->RegionCode, req->CityObjectID, req->StreetObjectID};
    auto started =
        journal.startRun(pushRunRecord(runKind::push, req->ERPURL, scope, app.sqlitePath, rows->front(), req->Options));
    if (!started) return writeError(w, 503, journalUnavailableText(started.error()));
    run.id = *started;
  }
  WriteJournal::Hold hold(journal, *run.id);
  // Only a continued run can have written rows of this page already.
  auto todo = *continued ? rowsNotDone(journal, *run.id, *rows) : std::expected<std::vector<erpRow>, std::string>(*rows);
  if (!todo) {
    run.end(runState::error, todo.error());
    return writeError(w, 503, todo.error());
  }
  long long skippedDone = static_cast<long long>(rows->size() - todo->size());
  pushRunRecorder recorder(journal, *run.id);
  pageOutcome outcome = pushPage(app, progress, *req, cancelKey, r.cancel, *todo, recorder);
  pageEnd end = endOfPage(rows->size(), outcome);
  if (end.runEnd) run.end(*end.runEnd, end.cause);
  end.answer["skipped_done"] = skippedDone;
  if (req->Options.withCoordinates) end.answer["from_cache"] = outcome.fromCache;
  writeJSON(w, 200, run.stamped(std::move(end.answer)));
}

void handlePushCount(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  pushSelection sel{trimSpace(r.query("region_code")), trimSpace(r.query("city_object_id")),
                    trimSpace(r.query("street_object_id"))};
  if (sel.regionCode.empty()) return writeError(w, 400, "region_code is required");
  auto lease = app.db->acquire(&r.cancel);
  if (!lease) return writeError(w, leaseFailureStatus(lease.error()), "Database error: " + lease.error());
  auto count = countPushRows(**lease, sel);
  if (!count) return writeError(w, 500, "Database error: " + count.error());
  writeJSON(w, 200, Json{{"count", *count}});
}

void handlePushProgress(const PushProgressRegistry& progress, ResponseWriter& w, Request& r) {
  std::string key = trimSpace(r.header("X-API-Key"));
  if (key.empty()) return writeError(w, 400, "API key is required");
  auto count = progress.snapshot(key);
  if (!count) return writeJSON(w, 200, Json{{"running", false}});
  auto geo = progress.geocodingOf(key);
  Json answer{{"running", true}, {"processed_count", count->pushed()}, {"stats", statsWithDetails(*count)},
              {"from_cache", geo.fromCache}};
  if (geo.waiting) answer["waiting"] = std::string(kGateWaitText);
  writeJSON(w, 200, answer);
}

void handleCancelERP(App& app, ResponseWriter& w, Request& r) {
  std::string key = trimSpace(r.header("X-API-Key"));
  if (key.empty()) return writeError(w, 400, "API key is required");
  setCancelled(app, key, true);
  writeJSON(w, 200, Json{{"status", "ok"}, {"cancelled", true}});
}

std::expected<erpRow, oneRowError> queryOneERPRow(App& app, RegionObjectTypes& types, const CancelToken* ctx,
                                                  const pushAddressRequest& req) {
  using Kind = oneRowError::Kind;
  if (req.RegionCode.empty()) return std::unexpected(oneRowError{Kind::BadRequest, "region_code is required"});
  std::string sql =
      std::string("SELECT ") + kERPColumns + ", " + kERPPlaceColumns + " FROM gar_data_erp WHERE region_code = ?";
  std::vector<std::string> binds{req.RegionCode};
  if (!req.HouseObjectGUID.empty()) {
    sql += " AND house_object_guid = ?";
    binds.push_back(req.HouseObjectGUID);
  } else if (!req.HouseObjectID.empty()) {
    sql += " AND house_object_id = ?";
    binds.push_back(req.HouseObjectID);
  } else if (!req.StreetObjectID.empty() && !req.HouseNum.empty()) {
    sql += " AND (? = '' OR city_object_id = ?) AND street_object_id = ? AND housenum = ?"
           " AND COALESCE(house_add_num_1, '') = ? AND COALESCE(house_add_num_2, '') = ?";
    binds.insert(binds.end(), {req.CityObjectID, req.CityObjectID, req.StreetObjectID, req.HouseNum,
                               req.HouseAddNum1, req.HouseAddNum2});
  } else {
    return std::unexpected(
        oneRowError{Kind::BadRequest, "specify house_object_guid, house_object_id, or street_object_id with housenum"});
  }
  sql += " LIMIT 1";

  auto lease = app.db->acquire(ctx);
  if (!lease) return std::unexpected(oneRowError{Kind::Database, lease.error()});
  auto stmt = (*lease)->prepare(sql);
  if (!stmt) return std::unexpected(oneRowError{Kind::Database, stmt.error()});
  for (size_t i = 0; i < binds.size(); ++i) stmt->bindText(static_cast<int>(i + 1), binds[i]);
  auto row = firstRow(*stmt);
  if (!row) return row;
  auto known = types.of(**lease, app.dbGeneration);
  if (!known) return std::unexpected(oneRowError{Kind::Database, known.error()});
  std::vector<erpRow> rows{std::move(*row)};
  if (*known) (*known)->annotate(rows);
  return std::move(rows.front());
}

void handlePushOneToERP(App& app, RegionObjectTypes& types, WriteJournal& journal, ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  auto req = decodePushAddressRequest(r.body);
  if (!req) return writeError(w, 400, "No JSON data");
  if (req->ERPURL.empty() || req->ERPKey.empty()) return writeError(w, 400, "ERP URL and Key required");
  if (req->Options.withCoordinates) {
    if (auto ready = coordinatesGeocoderReady(app); !ready.ready) return writeError(w, 503, ready.message);
  }
  auto row = queryOneERPRow(app, types, &r.cancel, *req);
  if (!row) return answerRowError(w, row.error());
  pushSelection place{req->RegionCode, row->CityObjectID, row->StreetObjectID};
  auto runID =
      journal.startRun(pushRunRecord(runKind::pushOne, req->ERPURL, place, app.sqlitePath, *row, req->Options));
  if (!runID) return writeError(w, 503, journalUnavailableText(runID.error()));
  WriteJournal::Hold hold(journal, *runID);
  erpIntegrator erp(req->ERPURL, req->ERPKey, *app.httpClient);
  geocodeRun geocoding(app.geocoding.get(), {.useCache = !req->Options.ignoreSavedCoordinates,
                                             .stop = [&r] { return r.cancel.cancelled(); }});
  // A house whose lookup the geocoder refused is not written without its coordinates.
  erp.stopSendingWhen([&geocoding] { return geocoding.stopCause().has_value(); });
  rowResult result = processOneRow(appRowGeocoder(app, geocoding), erp, req->Options, *row);
  pushRunRecorder recorder(journal, *runID);
  if (!recorder.record(*row, result)) {
    (void)journal.endRun(*runID, runState::error, *recorder.failure());
    return writeError(w, 503, *recorder.failure());
  }
  std::string kind = resultKind(result.status);
  (void)journal.endRun(*runID, kind == "error" ? runState::error : runState::done, kind == "error" ? result.status : "");
  Json stats{{"added", kind == kStatusAdded ? 1 : 0},
             {"exists", kind == kStatusExists ? 1 : 0},
             {"errors", kind == "error" ? 1 : 0}};
  Json answer{{"status", "ok"}, {"result_status", result.status}, {"result_kind", kind},
              {"address", result.addr}, {"house_object_guid", row->HouseGUID}, {"stats", stats},
              {"run_id", *runID}};
  if (!result.note.empty()) answer["note"] = result.note;
  if (req->Options.withCoordinates) answer["from_cache"] = geocoding.fromCache();
  // The geocoder refused to answer, and says why; the house was not written.
  if (auto cause = geocoding.stopCause()) answer["geocoder_error"] = *cause;
  writeJSON(w, 200, answer);
}

}  // namespace vemora
