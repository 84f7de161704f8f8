#pragma once
// POST /api/admin/backfill_erp_coords runs one coordinate backfill for as long as its client
// stays; GET /api/admin/backfill_progress lists the runs in progress.

#include "backfill/backfill_progress.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"
#include "settings/settings_store.h"

namespace vemora {

// What a backfill works with: the saved settings (the ERP), the outbound client, the geocoder
// and the journal of ERP writes (null: not opened).
struct BackfillServices {
  const SettingsStore& settings;
  const HttpClient& client;
  const Geocoder& geocoder;
  WriteJournal* journal;
};

void handleBackfillERP(const BackfillServices& services, BackfillRegistry& registry, ResponseWriter& w, Request& r);
void handleBackfillProgress(const BackfillRegistry& registry, ResponseWriter& w, Request& r);

}  // namespace vemora
