/*
 * Answers HTTP requests about recorded ERP writes, turning journal records into JSON or a streamed
 * CSV file. handleJournalRun splits the path into a run id and a part, loads the run through
 * runOfPath, then passes it to the answerer for that part. Helpers that can fail write the error
 * answer themselves and return an empty or false value, so a caller must then return without
 * writing anything more. Journal errors become 503 as long as the response head has not been sent.
 */
#include "journal/journal_api.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_answer.h"
#include "core/text.h"
#include "journal/journal_csv.h"

namespace vemora {
namespace {

constexpr long long kDefaultRunsListed = 200;
// The upper bounds cap what one request can make the journal read and hold in memory; a larger
// limit is lowered to them, not refused.
constexpr long long kMostRunsListed = 1000;
constexpr long long kDefaultRowsListed = 500;
constexpr long long kMostRowsListed = 5000;
// Rows read from the journal at a time while a file is written.
constexpr long long kCsvChunkRows = 5000;

void answerJournalFailure(ResponseWriter& w, const std::string& reason) {
  writeError(w, 503, "Журнал записей в ERP недоступен: " + reason);
}

// The run of the path's id, or the answer already written.
std::optional<journalRun> runOfPath(WriteJournal& journal, ResponseWriter& w, std::string_view idText) {
  long long id = 0;
  // Ids start from 1 here, so "0", "-3" and "abc" get a 404 without the journal being asked.
  if (!parseInt64(idText, id) || id <= 0) {
    writeError(w, 404, fmt::format("Запуск {} не найден в журнале", idText));
    return std::nullopt;
  }
  auto run = journal.run(id);
  if (!run) {
    answerJournalFailure(w, run.error());
    return std::nullopt;
  }
  // Two levels of result: the outer one failed above means the journal could not be read, an empty
  // inner one means there is no such run. The empty value is returned after the 404 is written,
  // and tells the caller to stop.
  if (!*run) writeError(w, 404, fmt::format("Запуск {} не найден в журнале", id));
  return *run;
}

// The "outcome" filter; false (and the answer written) when it names no outcome.
bool outcomeFilter(const Request& r, ResponseWriter& w, std::optional<rowOutcome>& filter) {
  std::string code = trimSpace(r.query("outcome"));
  // The filter stays empty here, which WriteJournal::rows takes as rows of every outcome.
  if (code.empty() || code == "all") return true;
  filter = rowOutcomeOfCode(code);
  if (!filter) writeError(w, 400, "outcome must be added, exists, error or skipped");
  return filter.has_value();
}

void answerRows(WriteJournal& journal, const journalRun& run, ResponseWriter& w, Request& r) {
  std::optional<rowOutcome> filter;
  if (!outcomeFilter(r, w, filter)) return;
  // Out-of-range numbers are pulled in: limit=0 reads one row, limit=9000 reads 5000. A negative
  // offset becomes 0.
  long long limit = std::clamp(getIntParam(r, "limit", kDefaultRowsListed), 1LL, kMostRowsListed);
  long long offset = std::max(getIntParam(r, "offset", 0), 0LL);
  auto page = journal.rows(run.id, filter, limit, offset);
  if (!page) return answerJournalFailure(w, page.error());
  Json rows = Json::array();
  for (const journalRow& row : page->rows) rows.push_back(rowJson(row));
  // The total counts the rows that match the filter, not those on this page, so the page can work
  // out how many pages there are.
  writeJSON(w, 200, Json{{"run", runJson(run)}, {"total", page->total}, {"rows", std::move(rows)}});
}

// The rows go out in chunks, the journal's lock taken for each chunk only: a slow download
// never holds up a push that records its rows.
void answerRowsFile(WriteJournal& journal, const journalRun& run, ResponseWriter& w, Request& r) {
  std::optional<rowOutcome> filter;
  if (!outcomeFilter(r, w, filter)) return;
  // The first chunk is read before the head goes out, because after writeHeader(200) a journal
  // failure could no longer be answered with a 503.
  auto first = journal.rows(run.id, filter, kCsvChunkRows, 0);
  if (!first) return answerJournalFailure(w, first.error());
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  w.setHeader("Content-Disposition", journalContentDisposition(run));
  w.writeHeader(200);
  // The header record waits in the buffer and leaves with the first chunk, so a run without rows
  // still gives a file with its column names.
  std::string out = journalCsvHead();
  journalRowPage page = std::move(*first);
  for (long long offset = 0;; ) {
    for (const journalRow& row : page.rows) appendJournalCsvRow(out, row);
    if (!w.write(out)) return;
    out.clear();
    offset += static_cast<long long>(page.rows.size());
    // A short chunk is the last one: 12000 rows go out as 5000, 5000 and 2000. With exactly 5000
    // rows a second, empty read ends the loop. Rows recorded meanwhile have higher ids, so they do
    // not shift the offset.
    if (static_cast<long long>(page.rows.size()) < kCsvChunkRows || r.cancel.cancelled()) return;
    auto next = journal.rows(run.id, filter, kCsvChunkRows, offset);
    if (!next) return;  // the head is out: the file ends short, and the client sees it cut
    page = std::move(*next);
  }
}

}  // namespace

// The keys are what the page reads, and "errors" is plural here while the outcome code is "error".
// An unfinished run has an empty endedAt, shown as null.
Json runJson(const journalRun& run) {
  return Json{{"id", run.id},
              {"kind", runKindCode(run.kind)},
              {"state", runStateCode(run.state)},
              {"started_at", run.startedAt},
              {"ended_at", run.endedAt.empty() ? Json(nullptr) : Json(run.endedAt)},
              {"erp_host", run.erpHost},
              {"region_code", run.regionCode},
              {"region_file", run.regionFile},
              {"scope",
               {{"level", run.scope.level},
                {"city_object_id", run.scope.cityObjectID},
                {"city_name", run.scope.cityName},
                {"street_object_id", run.scope.streetObjectID},
                {"street_name", run.scope.streetName}}},
              {"options",
               {{"with_coordinates", run.options.withCoordinates},
                {"with_polygon", run.options.withPolygon},
                {"overwrite_coordinates", run.options.overwriteCoordinates}}},
              {"counts",
               {{"added", run.counts.added},
                {"exists", run.counts.exists},
                {"errors", run.counts.errors},
                {"skipped", run.counts.skipped},
                {"skipped_done", run.counts.skippedDone}}},
              {"cause", run.cause},
              {"resumable", run.resumable()}};
}

Json rowJson(const journalRow& row) {
  Json created = Json::array();
  for (const createdObject& o : row.created) created.push_back({{"kind", o.kind}, {"name", o.name}, {"id", o.id}});
  // Stays null for a row written without a point, so a reader can tell it from a point at 0, 0.
  Json coordinates = nullptr;
  if (const auto& c = row.coordinates) {
    coordinates = {{"lat", c->lat}, {"lon", c->lon}, {"geocoder", c->geocoder}, {"precision", c->precision}};
  }
  return Json{{"time", row.time},
              {"house_object_guid", row.houseGUID},
              {"house_object_id", row.houseObjectID},
              {"address", row.address},
              {"outcome", rowOutcomeCode(row.outcome)},
              {"erp_building_id", row.erpBuildingID},
              {"created", std::move(created)},
              {"coordinates", std::move(coordinates)},
              {"previous_coordinates", row.previousCoordinates.empty() ? Json(nullptr) : Json(row.previousCoordinates)},
              {"error", row.error}};
}

void handleJournalRuns(WriteJournal& journal, ResponseWriter& w, Request& r) {
  long long limit = std::clamp(getIntParam(r, "limit", kDefaultRunsListed), 1LL, kMostRunsListed);
  auto runs = journal.runs(limit);
  if (!runs) return answerJournalFailure(w, runs.error());
  Json list = Json::array();
  for (const journalRun& run : *runs) list.push_back(runJson(run));
  writeJSON(w, 200, Json{{"runs", std::move(list)}});
}

void handleJournalRun(WriteJournal& journal, ResponseWriter& w, Request& r) {
  // The path must begin with kJournalRunsPath and a slash; substr throws on a shorter one.
  // "/api/journal/runs/12/rows.csv" leaves "12/rows.csv", which splits into the id "12" and the
  // part "rows.csv".
  std::string_view rest = std::string_view(r.path).substr(std::string_view(kJournalRunsPath).size() + 1);
  size_t slash = rest.find('/');
  // Without a slash, npos as the length takes the whole rest as the id. "12/" gives an empty part,
  // the same as "12".
  std::string_view idText = rest.substr(0, slash);
  std::string_view part = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // Unknown parts are turned away before the journal is read.
  if (part != "" && part != "rows" && part != "rows.csv") return writeError(w, 404, "not found");
  auto run = runOfPath(journal, w, idText);
  if (!run) return;
  if (part.empty()) return writeJSON(w, 200, Json{{"run", runJson(*run)}});
  if (part == "rows") return answerRows(journal, *run, w, r);
  answerRowsFile(journal, *run, w, r);
}

}  // namespace vemora
