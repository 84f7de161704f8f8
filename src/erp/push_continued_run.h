#pragma once
// The journal's side of a bulk-push page that belongs to a run already there: the run it
// continues, and the rows of the page that run has written already.
// Locking: none of its own; the journal serialises its reads and writes.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "erp/address_writer.h"
#include "erp/push_refusal.h"
#include "erp/push_request.h"
#include "journal/write_journal.h"

namespace vemora {

// The run a page continues: the one an earlier page of the push started ("run_id"), or a
// stopped one to resume ("resume_run"), made "running" again; its scope and options replace
// the request's, and a resumed run starts again from its scope's first row. None for the
// first page of a new push.
std::expected<std::optional<journalRun>, PushRefusal> continuedRun(WriteJournal& journal, PushPageRequest& req);

// The rows the run has not yet added or found existing; the skipped ones are counted on it.
// The error is the journal's, as the answer says it.
std::expected<std::vector<erpRow>, std::string> rowsNotDone(WriteJournal& journal, long long runID,
                                                            const std::vector<erpRow>& rows);

}  // namespace vemora
