#include "erp/push_run.h"

#include <utility>
#include <vector>

#include "erp/erp_rows.h"
#include "erp/push_continued_run.h"
#include "erp/push_journal.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"

namespace vemora {
namespace {

using Kind = PushRefusal::Kind;

constexpr std::string_view kRunCancelledCause = "остановлено оператором";

struct pageOutcome {
  std::vector<rowResult> results;
  std::optional<std::string> erpFailure;  // why the ERP, a geocoder or the journal made the page stop early
  long long fromCache = 0;                // lookups answered from the kept answers
};

pageOutcome pushPage(const PushServices& services, PushProgressRegistry& progress, const PushPageRequest& req,
                     const CancelToken& client, const std::vector<erpRow>& rows, pushRunRecorder& recorder) {
  erpIntegrator erp(req.ERPURL, req.ERPKey, services.client);
  const std::string& cancelKey = req.CancelKey;
  auto entry = progress.enter(cancelKey);
  auto stopped = [&services, &cancelKey, &client, &recorder] {
    return (!cancelKey.empty() && isCancelled(services.cancels, cancelKey)) || client.cancelled() || recorder.failed();
  };
  // The page's lookups share one run: one stop when a geocoder refuses more, one count.
  geocodeRun geocoding(services.geocoder.services.get(), {.useCache = !req.Options.ignoreSavedCoordinates,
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
  rowGeocoder geocode = runRowGeocoder(services.geocoder, geocoding, sleep);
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
  if (req.Options.withCoordinates && services.geocoder.config.provider == "osm") {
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
std::expected<std::vector<erpRow>, std::string> readPage(const PushServices& services, const CancelToken& cancel,
                                                         const PushPageRequest& req) {
  auto lease = services.db.acquire(&cancel);
  if (!lease) return std::unexpected(lease.error());
  auto rows = readPushPage(**lease, {req.RegionCode, req.CityObjectID, req.StreetObjectID}, req.Offset);
  if (!rows || rows->empty()) return rows;
  auto known = services.types.of(**lease, services.dbGeneration);
  if (!known) return std::unexpected(known.error());
  if (*known) (*known)->annotate(*rows);
  return rows;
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
  PushPageResult result(PushPageResult::End end) const { return PushPageResult{.end = end, .runID = id}; }
};

// A stopped or cancelled page counts only the rows that were pushed; a page that went through
// counts all its rows, those skipped as already written included, so the next page starts
// after them. A stopped page ends its run in error, a cancelled one stops it, and the scope's
// last page finishes it.
PushPageResult endOfPage(const pageRun& run, size_t rowCount, const pageOutcome& outcome) {
  PushPageResult result = run.result(PushPageResult::End::Pushed);
  result.count = countResults(outcome.results);
  if (outcome.erpFailure) {
    result.end = PushPageResult::End::Stopped;
    result.failure = *outcome.erpFailure;
    run.end(runState::error, result.failure);
  } else if (result.count.cancelled) {
    result.end = PushPageResult::End::Cancelled;
    run.end(runState::stopped, std::string(kRunCancelledCause));
  } else {
    result.rowCount = static_cast<long long>(rowCount);
    result.lastPage = result.rowCount < kPushPageSize;
    if (result.lastPage) run.end(runState::done, "");
  }
  return result;
}

// Starts the journal's run of a new push at its first page with rows.
std::expected<void, PushRefusal> startRun(const PushServices& services, pageRun& run, const PushPageRequest& req,
                                          const erpRow& firstRow) {
  if (run.id) return {};
  pushSelection scope{req.RegionCode, req.CityObjectID, req.StreetObjectID};
  auto started = services.journal.startRun(
      pushRunRecord(runKind::push, req.ERPURL, scope, services.regionFile, firstRow, req.Options));
  if (!started) return std::unexpected(PushRefusal{Kind::Unavailable, journalUnavailableText(started.error())});
  run.id = *started;
  return {};
}

}  // namespace

std::expected<PushPageResult, PushRefusal> runPushPage(const PushServices& services, PushProgressRegistry& progress,
                                                       const CancelToken& cancel, PushPageRequest req) {
  auto continued = continuedRun(services.journal, req);
  if (!continued) return std::unexpected(continued.error());
  pageRun run{services.journal, *continued ? std::optional((*continued)->id) : std::nullopt};
  const std::string& key = req.CancelKey;
  if (req.Offset == 0 && !key.empty()) setCancelled(services.cancels, key, false);
  if (!key.empty() && isCancelled(services.cancels, key)) {
    run.end(runState::stopped, std::string(kRunCancelledCause));
    return run.result(PushPageResult::End::CancelledFirst);
  }
  if (req.Options.withCoordinates) {
    if (auto ready = coordinatesGeocoderReady(services.geocoder.config); !ready.ready) {
      run.end(runState::error, ready.message);
      return std::unexpected(PushRefusal{Kind::Unavailable, ready.message});
    }
  }
  auto rows = readPage(services, cancel, req);
  if (!rows) {
    run.end(runState::error, "Database error: " + rows.error());
    return std::unexpected(PushRefusal{Kind::Database, "Database error: " + rows.error()});
  }
  if (rows->empty()) {
    run.end(runState::done, "");
    return run.result(PushPageResult::End::NoRows);
  }
  if (auto started = startRun(services, run, req, rows->front()); !started) return std::unexpected(started.error());
  WriteJournal::Hold hold(services.journal, *run.id);
  // Only a continued run can have written rows of this page already.
  auto todo = *continued ? rowsNotDone(services.journal, *run.id, *rows)
                         : std::expected<std::vector<erpRow>, std::string>(*rows);
  if (!todo) {
    run.end(runState::error, todo.error());
    return std::unexpected(PushRefusal{Kind::Unavailable, todo.error()});
  }
  pushRunRecorder recorder(services.journal, *run.id);
  pageOutcome outcome = pushPage(services, progress, req, cancel, *todo, recorder);
  PushPageResult result = endOfPage(run, rows->size(), outcome);
  result.skippedDone = static_cast<long long>(rows->size() - todo->size());
  if (req.Options.withCoordinates) result.fromCache = outcome.fromCache;
  return result;
}

}  // namespace vemora
