/*
 * Prepares a bulk-push page that belongs to a run already in the journal. The run is found first,
 * checked for whether it may go on, and its scope and options are copied over the request's; its
 * id then serves to filter out the page's rows it has written already. A journal that cannot be
 * read or written makes either step fail.
 */
#include "erp/push_continued_run.h"

#include <fmt/format.h>

namespace vemora {
namespace {

using Kind = PushRefusal::Kind;

PushRefusal journalRefusal(const std::string& error) {
  return PushRefusal{Kind::Unavailable, journalUnavailableText(error)};
}

}  // namespace

std::expected<std::optional<journalRun>, PushRefusal> continuedRun(WriteJournal& journal, PushPageRequest& req) {
  bool resume = req.ResumeRun > 0;
  // A resume id wins: with resume 7 and run 5 the page continues run 7. With neither, it starts a
  // new run.
  long long id = resume ? req.ResumeRun : req.RunID;
  if (id <= 0) return std::nullopt;
  auto found = journal.run(id);
  if (!found) return std::unexpected(journalRefusal(found.error()));
  // The outer value tells whether the journal answered, the inner one whether it has the run.
  if (!*found) return std::unexpected(PushRefusal{Kind::NotFound, fmt::format("Запуск {} не найден в журнале", id)});
  journalRun& run = **found;
  bool going = run.kind == runKind::push && (run.state == runState::running || run.state == runState::interrupted);
  if (resume ? !run.resumable() : !going) {
    return std::unexpected(PushRefusal{
        Kind::Conflict,
        fmt::format("Запуск {} нельзя продолжить: {}, {}", id, runKindWord(run.kind), runStateWord(run.state))});
  }
  // The rows the run wrote are written in its ERP only: in another one they would be missing.
  if (resume && urlHost(req.ERPURL) != run.erpHost) {
    return std::unexpected(PushRefusal{
        Kind::Conflict, fmt::format("Запуск {} писал в другой ERP ({}): продолжить его можно только там", id, run.erpHost)});
  }
  // A run's pages cover its own scope with its own options, whatever a page's body says.
  req.RegionCode = run.regionCode;
  req.CityObjectID = run.scope.cityObjectID;
  req.StreetObjectID = run.scope.streetObjectID;
  req.Options = {run.options.withCoordinates, run.options.withPolygon, run.options.overwriteCoordinates};
  // A resumed run can start from row 0 because rowsNotDone drops what it has written; a later page
  // keeps its own offset.
  if (resume) req.Offset = 0;
  // Reopened only after the checks above, so a refused request leaves the run's state as it was.
  if (run.state != runState::running) {
    if (auto reopened = journal.reopenRun(id); !reopened) return std::unexpected(journalRefusal(reopened.error()));
    run.state = runState::running;
  }
  return std::move(*found);
}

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
  // Of 1000 rows with 400 done, 600 are returned and 400 counted as skipped; with none done
  // nothing is added.
  if (todo.size() < rows.size()) {
    auto counted = journal.addSkippedDone(runID, static_cast<long long>(rows.size() - todo.size()));
    if (!counted) return std::unexpected(journalUnavailableText(counted.error()));
  }
  return todo;
}

}  // namespace vemora
