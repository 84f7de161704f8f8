#pragma once
// The push endpoints: POST /api/push_to_erp (one 1000-row page of a bulk push),
// GET /api/cancel_erp (stop the pushes of an "X-API-Key"), POST /api/push_one_to_erp, and
// GET /api/push_count (how many houses a bulk push with the same filters writes) and
// GET /api/push_progress (the counts of the page in flight of an "X-API-Key").
// The handlers only translate: the request into its record (push_request.h), the record into
// a run of the erp subsystem (push_run.h, push_one_run.h, push_count.h), and its result into
// the answer (push_answer.h). Those that read the region database hold the region store's
// lock for reading.

#include "core/http_client.h"
#include "core/http_server.h"
#include "erp/cancel_flags.h"
#include "erp/gar_object_types.h"
#include "erp/push_progress.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"
#include "regions/region_store.h"

namespace vemora {

// What the push handlers are handed at start-up; all of it outlives the server.
struct PushEndpointServices {
  RegionStore& regions;  // read under its lock, held for reading by each handler
  RegionObjectTypes& types;
  WriteJournal& journal;
  const HttpClient& client;
  const Geocoder& geocoder;
  PushCancelFlags& cancels;
};

// Each page belongs to a run of the journal of writes: the first page starts it, later pages
// name it ("run_id"), and "resume_run" continues a stopped one, skipping the rows it wrote.
void handlePushToERP(const PushEndpointServices& services, PushProgressRegistry& progress, ResponseWriter& w,
                     Request& r);
void handlePushProgress(const PushProgressRegistry& progress, ResponseWriter& w, Request& r);
void handleCancelERP(PushCancelFlags& cancels, ResponseWriter& w, Request& r);
void handlePushOneToERP(const PushEndpointServices& services, ResponseWriter& w, Request& r);
void handlePushCount(const RegionStore& regions, ResponseWriter& w, Request& r);

}  // namespace vemora
