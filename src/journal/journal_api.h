#pragma once
// The journal of ERP writes as the page reads it: GET /api/journal/runs (newest first),
// GET /api/journal/runs/{id}, GET /api/journal/runs/{id}/rows (JSON, filtered by outcome,
// in pages) and GET /api/journal/runs/{id}/rows.csv (the same rows as a file).

#include "core/http_server.h"
#include "core/json_writer.h"
#include "journal/write_journal.h"

namespace vemora {

inline constexpr const char* kJournalRunsPath = "/api/journal/runs";

void handleJournalRuns(WriteJournal& journal, ResponseWriter& w, Request& r);
// Every path under kJournalRunsPath + "/".
void handleJournalRun(WriteJournal& journal, ResponseWriter& w, Request& r);

Json runJson(const journalRun& run);
Json rowJson(const journalRow& row);

}  // namespace vemora
