#include "app/routes.h"

#include "app/page_security.h"

#include <memory>

#include "backfill/backfill_api.h"
#include "core/json_answer.h"
#include "distribution/catalogue_api.h"
#include "distribution/download_api.h"
#include "erp/lookup_api.h"
#include "erp/push_api.h"
#include "geocode/geocode_dispatch.h"
#include "journal/journal_api.h"
#include "query/address_listing.h"
#include "query/search_api.h"
#include "regions/activation_api.h"
#include "settings/settings_api.h"

namespace vemora {

namespace {

using AppHandler = void (*)(App&, ResponseWriter&, Request&);

Handler bind(App& app, AppHandler h) {
  return [&app, h](ResponseWriter& w, Request& r) { h(app, w, r); };
}

}  // namespace

void registerRoutes(App& app, Router& router, std::string_view indexPage) {
  router.add("GET", "/", [indexPage, policy = pageContentSecurityPolicy(indexPage)](ResponseWriter& w, Request&) {
    setPageSecurityHeaders(w, policy);
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(indexPage);
  });
  router.add("GET", "/api/get_region", bind(app, handleGetRegion));
  router.add("GET", "/api/search_city", bind(app, handleSearchCity));
  router.add("GET", "/api/search_street", bind(app, handleSearchStreet));
  router.add("GET", "/api/search_house", bind(app, handleSearchHouse));
  // Coordinates in the listing are geocoded with the operator's key, one call per house.
  router.add("GET", "/api/get_addr", bind(app, handleGetAddr),
             [](const Request& r) { return parseBool(r.query("with_coordinates")); });
  router.add("GET", "/api/export_addr_csv", bind(app, handleExportAddrCSV));
  auto pushes = std::make_shared<PushProgressRegistry>();
  auto objectTypes = std::make_shared<RegionObjectTypes>();
  router.add("POST", "/api/push_to_erp", [&app, pushes, objectTypes](ResponseWriter& w, Request& r) {
    handlePushToERP(app, *pushes, *objectTypes, *app.journal, w, r);
  });
  router.add("GET", "/api/push_progress",
             [pushes](ResponseWriter& w, Request& r) { handlePushProgress(*pushes, w, r); });
  router.add("POST", "/api/push_one_to_erp", [&app, objectTypes](ResponseWriter& w, Request& r) {
    handlePushOneToERP(app, *objectTypes, *app.journal, w, r);
  });
  router.add("GET", "/api/cancel_erp", bind(app, handleCancelERP));
  router.add("GET", kJournalRunsPath, [&app](ResponseWriter& w, Request& r) { handleJournalRuns(*app.journal, w, r); });
  router.addPrefix("GET", std::string(kJournalRunsPath) + "/",
                   [&app](ResponseWriter& w, Request& r) { handleJournalRun(*app.journal, w, r); });
  router.add("GET", "/api/push_count", bind(app, handlePushCount));
  router.add("GET", "/api/distribution/regions", bind(app, handleDistributionRegions), callsOutAlways);
  auto downloadLocks = std::make_shared<RegionDownloadLocks>();
  auto downloads = std::make_shared<DownloadProgressRegistry>();
  router.add("POST", "/api/distribution/download", [&app, downloadLocks, downloads](ResponseWriter& w, Request& r) {
    handleDistributionDownload(app, *downloadLocks, *downloads, w, r);
  });
  router.add("GET", "/api/distribution/download_progress",
             [downloads](ResponseWriter& w, Request& r) { handleDownloadProgress(*downloads, w, r); });
  router.add("POST", "/api/database/activate", bind(app, handleDatabaseActivate));
  router.add("POST", "/api/admin/erp_cities", bind(app, handleERPCities));
  router.add("POST", "/api/admin/erp_streets", bind(app, handleERPStreets));
  auto backfills = std::make_shared<BackfillRegistry>();
  router.add("POST", "/api/admin/backfill_erp_coords", [&app, backfills](ResponseWriter& w, Request& r) {
    handleBackfillERP(app, *backfills, w, r);
  });
  router.add("GET", "/api/admin/backfill_progress",
             [backfills](ResponseWriter& w, Request& r) { handleBackfillProgress(*backfills, w, r); });
  // The page shows a notice while the ERP, geocoders and region catalogue are stand-ins.
  router.add("GET", "/api/sandbox", [&app](ResponseWriter& w, Request&) {
    writeJSON(w, 200, Json{{"sandbox", app.sandbox}});
  });
  router.add("GET", "/api/settings", bind(app, handleGetSettings));
  router.add("POST", "/api/settings", bind(app, handleSaveSettings));
  router.add("POST", "/api/settings/check_erp", bind(app, handleCheckERP), callsOutAlways);
}

}  // namespace vemora
