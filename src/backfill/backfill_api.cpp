/*
 * Turns one HTTP request into one backfill run and the run's outcome into a status code. The run
 * is called synchronously, so the answer goes out only after the walk has ended; meanwhile the
 * progress handler can read the same registry. The outcome comes back as an error text plus
 * counters, and the order of the tests on them decides the status.
 */
#include "backfill/backfill_api.h"

#include <shared_mutex>

#include "backfill/backfill_run.h"
#include "core/json_answer.h"
#include "core/platform.h"
#include "core/text.h"
#include "journal/write_journal.h"

namespace vemora {

void handleBackfillERP(const BackfillServices& services, BackfillRegistry& registry, ResponseWriter& w, Request& r) {
  auto req = decodeBackfillRequest(r.body);
  if (!req) return writeError(w, 400, "invalid json");
  if (std::string problem = backfillRequestProblem(*req); !problem.empty()) return writeError(w, 400, problem);
  EnvSettings settings = services.settings.snapshot();
  GeocoderConfig geo = services.geocoder.config;
  BackfillERPResult stats;
  std::string err = execBackfillERP(r.cancel, services.client, settings, geo, *req, stats, registry, services.journal,
                                    services.geocoder.services.get());
  // A walk may have held large ERP lists: give their memory back.
  releaseFreeHeapToOS();
  auto answer = [&](std::vector<std::pair<std::string, OrderedJson>> members) {
    if (stats.RunID != 0) members.emplace_back("run_id", stats.RunID);
    return objectInKeyOrder(std::move(members));
  };
  if (err.empty()) return writeJSON(w, 200, answer({{"status", "ok"}, {"stats", backfillResultJSON(stats)}}));
  // Matched by prefix because the run appends the id of the run already listed for that scope.
  if (err.starts_with(kBackfillBusyText)) return writeError(w, 409, err);
  if (err.starts_with(kJournalUnavailable)) return writeError(w, 503, err);
  // Tested before the cancellation: a run that failed and was then cancelled returns the cancelled
  // text, yet its recorded cause must still give 502.
  if (!stats.ERPError.empty()) {
    return writeJSON(w, 502,
                     answer({{"status", "error"}, {"error", stats.ERPError}, {"stats", backfillResultJSON(stats)}}));
  }
  if (toLowerUnicode(err).find("cancel") != std::string::npos) {
    return writeJSON(w, 200,
                     answer({{"status", "cancelled"}, {"message", err}, {"stats", backfillResultJSON(stats)}}));
  }
  // What is left are refusals before the walk, such as missing ERP credentials or a geocoder that
  // is not ready.
  writeError(w, 400, err);
}

void handleBackfillProgress(const BackfillRegistry& registry, ResponseWriter& w, Request&) {
  writeJSON(w, 200, backfillProgressJSON(registry.snapshot()));
}

}  // namespace vemora
