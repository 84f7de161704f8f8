#pragma once
// The composition of the running process: the services it owns, built by start-up
// (app/startup.h) and handed piece by piece to the handlers by the route table (app/routes.h).
// No handler sees the whole. Each service says how it is locked; the fields here are fixed
// once the server starts, except `restartAfterSave`.
// Members are destroyed in reverse order: the region store (whose index reads its database)
// and the geocoder go before the outbound client they use.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/router.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "distribution/distribution_client.h"
#include "erp/cancel_flags.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"
#include "regions/region_store.h"
#include "settings/settings_store.h"

namespace vemora {

struct App {
  std::unique_ptr<HttpClient> httpClient;  // the outbound client of every call out
  SettingsStore settings;
  RegionStore regions;
  Geocoder geocoder;
  DistributionService distribution;
  // The journal of ERP writes beside the settings file (journal/write_journal.h).
  std::shared_ptr<WriteJournal> journal;
  PushCancelFlags pushCancels;
  long long maxPageSize = 1000;
  OriginPolicy origins;
  bool sandbox = false;                  // VEMORA_SANDBOX=1: the remote services are local stand-ins
  std::vector<std::string> commandLine;  // as the process was started; for the restart
  HttpServer* httpSrv = nullptr;         // set before the server task starts
  std::atomic<bool> restartAfterSave{false};
  std::once_flag restartShutdown;
};

}  // namespace vemora
