#pragma once
// POST /api/admin/backfill_erp_coords runs one coordinate backfill for as long as its client
// stays; GET /api/admin/backfill_progress lists the runs in progress.

#include "app/app.h"
#include "backfill/backfill_progress.h"
#include "core/http_server.h"

namespace vemora {

void handleBackfillERP(App& app, BackfillRegistry& registry, ResponseWriter& w, Request& r);
void handleBackfillProgress(const BackfillRegistry& registry, ResponseWriter& w, Request& r);

}  // namespace vemora
