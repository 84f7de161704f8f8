/*
 * Binds every URL of the program to its handler and to the parts of App that the handler needs.
 * registerRoutes runs once, after start-up has filled App: the journal and the HTTP client are
 * dereferenced while the routes are added. Most handlers capture references into App, which must
 * therefore outlive the router, while plain values such as the page size are copied and stay as
 * they were at registration. State shared by several requests, such as progress and locks, lives
 * in shared pointers held by the handlers themselves.
 */
#include "app/routes.h"

#include <memory>

#include "app/lifecycle.h"
#include "app/page_security.h"
#include "backfill/backfill_api.h"
#include "core/json_answer.h"
#include "distribution/catalogue_api.h"
#include "distribution/download_api.h"
#include "erp/erp_check.h"
#include "erp/lookup_api.h"
#include "erp/push_api.h"
#include "geocode/geocode_dispatch.h"
#include "journal/journal_api.h"
#include "query/address_listing.h"
#include "query/search_api.h"
#include "regions/activation_api.h"
#include "regions/region_database.h"
#include "regions/region_files.h"
#include "settings/settings_api.h"

namespace vemora {

namespace {

// The hooks let the settings handlers ask about the database and the restart without knowing App.
// They hold references, so each call sees the state of that moment, not that of registration.
SettingsHooks settingsHooks(App& app) {
  return {
      .databaseReady = [&regions = app.regions] { return databaseOpen(regions); },
      .activeRegionCode = [&regions = app.regions] { return activeRegionCode(regions); },
      .restartFault =
          [&app](const std::vector<std::pair<std::string, std::string>>& changes) {
            return restartFault(app.commandLine, changes);
          },
      .scheduleRestart = [&app] { scheduleRestartAfterSave(app); },
  };
}

void addPageRoute(Router& router, std::string_view indexPage) {
  // The policy is computed when the handler is created and its hashes fit only these exact bytes,
  // so the page must be served unchanged. indexPage is a view: its text has to live as long as the
  // router.
  router.add("GET", "/", [indexPage, policy = pageContentSecurityPolicy(indexPage)](ResponseWriter& w, Request&) {
    setPageSecurityHeaders(w, policy);
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(indexPage);
  });
}

void addSearchRoutes(App& app, Router& router) {
  const RegionStore& regions = app.regions;
  router.add("GET", "/api/get_region", [&regions](ResponseWriter& w, Request& r) { handleGetRegion(regions, w, r); });
  router.add("GET", "/api/search_city", [&regions](ResponseWriter& w, Request& r) { handleSearchCity(regions, w, r); });
  router.add("GET", "/api/search_street",
             [&regions](ResponseWriter& w, Request& r) { handleSearchStreet(regions, w, r); });
  router.add("GET", "/api/search_house", [&regions, pageSize = app.maxPageSize](ResponseWriter& w, Request& r) {
    handleSearchHouse(regions, pageSize, w, r);
  });
  // Coordinates in the listing are geocoded with the operator's key, one call per house.
  router.add(
      "GET", "/api/get_addr",
      [&regions, &geocoder = app.geocoder, pageSize = app.maxPageSize](ResponseWriter& w, Request& r) {
        handleGetAddr(regions, geocoder, pageSize, w, r);
      },
      [](const Request& r) { return parseBool(r.query("with_coordinates")); });
  router.add("GET", "/api/export_addr_csv",
             [&regions](ResponseWriter& w, Request& r) { handleExportAddrCSV(regions, w, r); });
}

void addERPRoutes(App& app, Router& router) {
  // One registry serves both the push route and the progress route; with one each, the progress
  // request would find no pushes.
  auto pushes = std::make_shared<PushProgressRegistry>();
  auto objectTypes = std::make_shared<RegionObjectTypes>();
  PushEndpointServices push{app.regions, *objectTypes, *app.journal, *app.httpClient, app.geocoder, app.pushCancels};
  // objectTypes is captured though the body does not name it: push was built from that object, and
  // this copy of the pointer keeps it alive as long as the handler.
  router.add("POST", "/api/push_to_erp",
             [push, pushes, objectTypes](ResponseWriter& w, Request& r) { handlePushToERP(push, *pushes, w, r); });
  router.add("GET", "/api/push_progress",
             [pushes](ResponseWriter& w, Request& r) { handlePushProgress(*pushes, w, r); });
  router.add("POST", "/api/push_one_to_erp",
             [push, objectTypes](ResponseWriter& w, Request& r) { handlePushOneToERP(push, w, r); });
  // Uses the same app.pushCancels that push was built from, which is how a cancel request reaches
  // a push running in another request. It is a GET that changes state, so isStateChanging names
  // its path.
  router.add("GET", "/api/cancel_erp",
             [&cancels = app.pushCancels](ResponseWriter& w, Request& r) { handleCancelERP(cancels, w, r); });
  WriteJournal& journal = *app.journal;
  router.add("GET", kJournalRunsPath, [&journal](ResponseWriter& w, Request& r) { handleJournalRuns(journal, w, r); });
  // Takes the paths of single runs, such as the runs path followed by "/7". With nothing after the
  // slash the prefix does not match, and the router redirects to the list above.
  router.addPrefix("GET", std::string(kJournalRunsPath) + "/",
                   [&journal](ResponseWriter& w, Request& r) { handleJournalRun(journal, w, r); });
  router.add("GET", "/api/push_count",
             [&regions = app.regions](ResponseWriter& w, Request& r) { handlePushCount(regions, w, r); });
  const SettingsStore& settings = app.settings;
  const HttpClient& client = *app.httpClient;
  // This route and the other POST routes need no outbound test, since the router holds every POST
  // to the origin check.
  router.add("POST", "/api/admin/erp_cities",
             [&settings, &client](ResponseWriter& w, Request& r) { handleERPCities(settings, client, w, r); });
  router.add("POST", "/api/admin/erp_streets",
             [&settings, &client](ResponseWriter& w, Request& r) { handleERPStreets(settings, client, w, r); });
  auto backfills = std::make_shared<BackfillRegistry>();
  BackfillServices services{app.settings, client, app.geocoder, app.journal.get()};
  router.add("POST", "/api/admin/backfill_erp_coords",
             [services, backfills](ResponseWriter& w, Request& r) { handleBackfillERP(services, *backfills, w, r); });
  router.add("GET", "/api/admin/backfill_progress",
             [backfills](ResponseWriter& w, Request& r) { handleBackfillProgress(*backfills, w, r); });
}

void addRegionRoutes(App& app, Router& router) {
  const DistributionService& service = app.distribution;
  RegionShelf shelf{app.settings, app.regions};
  // A plain GET, but it reaches the remote catalogue on the operator's account, so a foreign page
  // may not trigger it.
  router.add(
      "GET", "/api/distribution/regions",
      [&service, shelf](ResponseWriter& w, Request& r) { handleDistributionRegions(service, shelf.store, w, r); },
      callsOutAlways);
  // Shared pointers, because std::function may copy the handler: all copies must meet at the same
  // locks and the same progress.
  auto downloadLocks = std::make_shared<RegionDownloadLocks>();
  auto downloads = std::make_shared<DownloadProgressRegistry>();
  router.add("POST", "/api/distribution/download",
             [&service, shelf, downloadLocks, downloads](ResponseWriter& w, Request& r) {
               handleDistributionDownload(service, shelf, *downloadLocks, *downloads, w, r);
             });
  router.add("GET", "/api/distribution/download_progress",
             [downloads](ResponseWriter& w, Request& r) { handleDownloadProgress(*downloads, w, r); });
  router.add("POST", "/api/database/activate",
             [&settings = app.settings, &regions = app.regions](ResponseWriter& w, Request& r) {
               handleDatabaseActivate(settings, regions, w, r);
             });
}

void addSettingsRoutes(App& app, Router& router) {
  // The page shows a notice while the ERP, geocoders and region catalogue are stand-ins.
  router.add("GET", "/api/sandbox", [sandbox = app.sandbox](ResponseWriter& w, Request&) {
    writeJSON(w, 200, Json{{"sandbox", sandbox}});
  });
  SettingsStore& settings = app.settings;
  // Each of the two settings routes keeps its own set of hooks, but both refer to the same App.
  router.add("GET", "/api/settings", [&settings, hooks = settingsHooks(app)](ResponseWriter& w, Request& r) {
    handleGetSettings(settings, hooks, w, r);
  });
  router.add("POST", "/api/settings", [&settings, hooks = settingsHooks(app)](ResponseWriter& w, Request& r) {
    handleSaveSettings(settings, hooks, w, r);
  });
  router.add(
      "POST", "/api/settings/check_erp",
      [&settings, &client = *app.httpClient](ResponseWriter& w, Request& r) { handleCheckERP(settings, client, w, r); },
      callsOutAlways);
}

}  // namespace

// The order of the groups has no effect as long as no two of them register the same method and
// path, since the router looks for an exact match before any prefix.
void registerRoutes(App& app, Router& router, std::string_view indexPage) {
  addPageRoute(router, indexPage);
  addSearchRoutes(app, router);
  addERPRoutes(app, router);
  addRegionRoutes(app, router);
  addSettingsRoutes(app, router);
}

}  // namespace vemora
