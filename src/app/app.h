#pragma once
// The application state shared by every request handler, and the plain records it holds.
// Includes nothing but core, so every subsystem may include it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/rw_lock.h"
#include "core/sqlite.h"

namespace vemora {

class GeocodeServices;
class HttpServer;
class RegionIndexKeeper;
class WriteJournal;

// The thirteen settings, all text, in the order of the settings file.
struct envSettings {
  std::string Addr;
  std::string RegionsDir;
  std::string ActiveRegion;
  std::string ERPURL;
  std::string ERPKey;
  std::string CSVVersion;
  std::string ERPTimeoutSec;
  std::string MaxPageSize;
  std::string GeocoderProvider;
  std::string GeocoderFallbackToYandex;
  std::string YandexGeocoderAPIKey;
  std::string OSMDelay;
  std::string GeocoderAcceptStreetLevel;
};

// The settings as the page sees them: one envSettings under "env".
struct uiSettings {
  envSettings Env;
};

struct geocoderConfig {
  std::string provider;  // "osm" or "yandex"; anything else leaves geocoding unconfigured
  bool fallbackToYandex = true;
  std::string yandexAPIKey;
  std::string yandexURL;   // full geocoder endpoint, "/1.x/" path included
  std::string osmBaseURL;  // Nominatim base URL without a trailing "/"; "/search" is appended
  std::string osmUserAgent;
  double osmDelay = 1.0;   // seconds; negative counts as 0
  // The public service's usage policy applies to osmBaseURL (its own host, or said so by
  // NOMINATIM_PUBLIC_POLICY): one request a second in total, whatever osmDelay says.
  bool nominatimPublic = false;
  bool acceptStreetLevel = false;  // a street's point (no house found) counts as the house's
};

// Who may call the API from a browser page (cross-origin and DNS-rebinding protection).
struct originPolicy {
  bool anyOrigin = false;                 // CORS_ALLOWED_ORIGINS="*"
  std::vector<std::string> allowedOrigins;  // exact origins, e.g. "http://127.0.0.1:8080"
  bool anyHost = false;                   // ALLOWED_HOSTS="*": the Host header is not checked
  std::vector<std::string> allowedHosts;  // lower-case names served besides IP literals and localhost
};

struct App {
  std::unique_ptr<SqliteDB> db;        // guarded by dbMu
  // The in-memory index of `db` (query/region_index_keeper.h); guarded by dbMu. Declared
  // after `db` so that it is destroyed first: its build reads from `db`.
  std::shared_ptr<RegionIndexKeeper> regionIndex;
  WriterPreferringRWLock dbMu;
  std::string sqlitePath;              // guarded by dbMu
  unsigned long long dbGeneration = 0;  // guarded by dbMu; counts the openings of `db`
  std::string regionsDir;              // fixed at start-up; may be empty
  std::string envPath;                 // fixed at start-up
  // The journal of ERP writes beside envPath (journal/write_journal.h); set at start-up.
  std::shared_ptr<WriteJournal> journal;
  std::shared_mutex settingsMu;
  uiSettings settings;                 // guarded by settingsMu
  std::unique_ptr<HttpClient> httpClient;
  long long maxPageSize = 1000;        // fixed at start-up
  geocoderConfig geo;                  // fixed at start-up
  // The gate of each geocoding service and the cache of their answers (geocode/geocode_services.h);
  // set at start-up, shared by every run.
  std::shared_ptr<GeocodeServices> geocoding;
  std::shared_mutex cancelMu;
  // Raised cancellation flags, key → the order they were raised in (erp/cancel_flags.h);
  // guarded by cancelMu, as is the counter.
  std::map<std::string, long long> cancelByKey;
  long long cancelRaised = 0;
  std::string distAPIKey;              // fixed at start-up; empty when none
  std::string distURL;                 // distribution service base URL, fixed at start-up
  std::string regionKey;               // key of encrypted region files; never logged
  originPolicy origins;                // fixed at start-up
  bool sandbox = false;                // VEMORA_SANDBOX=1: the remote services are local stand-ins
  std::vector<std::string> commandLine;  // as the process was started; for the restart
  HttpServer* httpSrv = nullptr;       // set before the server task starts
  std::atomic<bool> restartAfterSave{false};
  std::once_flag restartShutdown;
};

}  // namespace vemora
