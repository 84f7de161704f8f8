#pragma once
// The push endpoints: POST /api/push_to_erp (one 1000-row page of a bulk push),
// GET /api/cancel_erp (stop the pushes of an "X-API-Key"), POST /api/push_one_to_erp, and
// GET /api/push_count (how many houses a bulk push with the same filters writes) and
// GET /api/push_progress (the counts of the page in flight of an "X-API-Key").
// The handlers only translate: the request into its record (push_request.h), the record into
// a run of the erp subsystem (push_run.h, push_one_run.h, push_count.h), and its result into
// the answer (push_answer.h). Those that read the region database hold the region store's
// lock for reading.

#include "app/app.h"
#include "core/http_server.h"
#include "erp/gar_object_types.h"
#include "erp/push_progress.h"
#include "journal/write_journal.h"

namespace vemora {

// Each page belongs to a run of the journal of writes: the first page starts it, later pages
// name it ("run_id"), and "resume_run" continues a stopped one, skipping the rows it wrote.
void handlePushToERP(App& app, PushProgressRegistry& progress, RegionObjectTypes& types, WriteJournal& journal,
                     ResponseWriter& w, Request& r);
void handlePushProgress(const PushProgressRegistry& progress, ResponseWriter& w, Request& r);
void handleCancelERP(App& app, ResponseWriter& w, Request& r);
void handlePushOneToERP(App& app, RegionObjectTypes& types, WriteJournal& journal, ResponseWriter& w, Request& r);
void handlePushCount(App& app, ResponseWriter& w, Request& r);

}  // namespace vemora
