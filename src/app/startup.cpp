/*
 * Builds the App that the server runs on from the environment, the `.env` file and what lies on
 * disk. startApp goes step by step, and later steps read what earlier ones stored: settings come
 * first, then the geocoder, the region database, the clean-up and the journal, and last the HTTP
 * client with the parts that borrow it. A missing database, an unavailable journal or a malformed
 * number of days is logged and start-up goes on, so the user can still reach the settings page.
 */
#include "app/startup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/browser_window.h"
#include "core/file_write.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/text_forms.h"
#include "core/utf8_path.h"
#include "distribution/region_download.h"
#include "geocode/geocode_config.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"
#include "query/region_index_keeper.h"
#include "regions/region_database.h"
#include "regions/region_files.h"
#include "settings/env_settings.h"

namespace vemora {

namespace fs = std::filesystem;

// The working directory comes before the program's own, so `.env`, the journal and the geocode
// cache belong to the place the program is started from. The other two answers serve only when the
// working directory cannot be read, for instance after it was deleted.
std::string baseDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) return utf8Text(cwd);
  fs::path exe = executablePath();
  if (!exe.empty()) return utf8Text(exe.parent_path());
  return ".";
}

namespace {

// VEMORA_SEND_TIMEOUT_SEC: seconds, fractions allowed; anything but a positive number keeps
// the built-in limit.
std::chrono::milliseconds sendStallLimitFrom(std::string_view text) {
  double seconds = 0;
  // Written as !(seconds > 0) so that NaN is refused too. The upper bound of one day also keeps
  // the cast below in range.
  if (!parseDouble(trimSpace(text), seconds) || !(seconds > 0) || seconds > 86400) return kSendStallLimit;
  // "2.5" gives 2500 ms. "0.0004" would be cut to 0 ms, so the result is raised to 1 ms.
  return std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

}  // namespace

runtimeValues resolveRuntimeValues(const EnvSettings& s) {
  runtimeValues v;
  v.listenAddr = trimSpace(getenvOrFileString("ADDR", s.Addr));
  if (v.listenAddr.empty()) v.listenAddr = kDefaultListenAddr;
  v.timeoutSec = getenvOrFileInt("ERP_TIMEOUT_SEC", s.ERPTimeoutSec, 300);
  v.maxPageSize = getenvOrFileInt("MAX_PAGE_SIZE", s.MaxPageSize, 1000);
  v.provider = normalizeProvider(getenvOrFileString("GEOCODER_PROVIDER", s.GeocoderProvider));
  v.fallbackToYandex = getenvOrFileBool("GEOCODER_FALLBACK_TO_YANDEX", s.GeocoderFallbackToYandex, true);
  v.yandexKey = trimSpace(getenvOrFileString("YANDEX_GEOCODER_API_KEY", s.YandexGeocoderAPIKey));
  v.osmDelay = getenvOrFileFloat("OSM_DELAY", s.OSMDelay, 1.0);
  // Read from the loaded settings only, with no variable named here; the send limit in the next
  // line comes from the environment only.
  v.acceptStreetLevel = envBoolString(s.GeocoderAcceptStreetLevel, false);
  v.sendStallLimit = sendStallLimitFrom(envOrDefault("VEMORA_SEND_TIMEOUT_SEC", ""));
  return v;
}

OriginPolicy makeOriginPolicy(const std::string& listenAddr, const std::string& extraOrigins,
                              const std::string& extraHosts) {
  OriginPolicy policy;
  std::string host, port;
  splitHostPort(listenAddr, host, port);
  // The page's own address must be listed, since browsers send Origin with the page's own POST
  // requests as well.
  policy.allowedOrigins.push_back(pageAddress(listenAddr));
  for (const char* loopback : {"localhost", "127.0.0.1", "[::1]"}) {
    policy.allowedOrigins.push_back("http://" + std::string(loopback) + ":" + port);
  }
  for (auto origin : splitOn(extraOrigins, ',')) {
    // Only the surrounding spaces are removed. guardOrigin compares the whole text, so an entry
    // with a slash at its end matches no browser's Origin.
    std::string o = trimSpace(origin);
    if (o == "*") policy.anyOrigin = true;
    if (!o.empty()) policy.allowedOrigins.push_back(o);
  }
  // The listen host is what the page address names, so the window's own requests carry it.
  policy.allowedHosts = machineHostNames();
  if (!host.empty()) policy.allowedHosts.push_back(toLowerASCII(host));
  for (auto name : splitOn(extraHosts, ',')) {
    // Lower case, because hostAllowed lowers the header before it compares. It also cuts off the
    // port, so an entry written with a port matches nothing.
    std::string h = toLowerASCII(trimSpace(name));
    if (h == "*") policy.anyHost = true;
    if (!h.empty()) policy.allowedHosts.push_back(h);
  }
  return policy;
}

namespace {

void logRegionsDirFallback(const std::string& configured, const std::string& used) {
  logf("Каталог регионов недоступен ({}), используем рабочий каталог: {}", quoteText(configured), used);
}

// Falls back to the base directory when the configured one does not exist, and returns an empty
// text if even that has no absolute form. The saved setting is not changed, so the configured
// directory is tried again at the next start.
std::string resolveRegionsDir(const EnvSettings& s, const std::string& baseDir) {
  std::string dir = absDirIfExists(s.RegionsDir);
  if (!dir.empty()) return dir;
  std::error_code ec;
  fs::path abs = fs::absolute(utf8Path(baseDir), ec);
  if (ec) return {};
  std::string used = normalPathText(abs);
  logRegionsDirFallback(s.RegionsDir, used);
  return used;
}

void openStartupDatabase(RegionStore& store, const EnvSettings& settings) {
  std::string path = startupSQLiteLogicalPath(store.regionsDir, settings);
  // Stored before the file is opened, so the store names the chosen file even when opening fails.
  store.sqlitePath = path;
  if (path.empty()) {
    logLine("В каталоге регионов нет файлов.");
    return;
  }
  auto opened = openSQLite(path, store.regionKey);
  if (!opened) {
    logf("SQLite: {} — сервер запущен без локальной БД. Укажите каталог регионов в «Параметрах», скачайте регион "
         "или активируйте существующий файл.",
         opened.error());
    return;
  }
  installDatabase(store, std::move(*opened), path);
}

// Interrupted writes of earlier runs leave temporary files behind: a settings save cut off
// leaves a full copy of the settings, keys included; a download cut off, up to a whole region.
// With no outbound time limit a download is taken to run a day at most.
void removeLeftoverFiles(App& app, long long timeoutSec) {
  RegionShelf shelf{app.settings, app.regions};
  // A limit of 300 gives 300 seconds; 0 or a negative number gives 24 hours.
  auto longestDownload = timeoutSec > 0 ? std::chrono::seconds(timeoutSec) : std::chrono::hours(24);
  auto removed = removeAbandonedTemporaries(app.settings.envPath);
  for (auto& path : removeAbandonedDownloads(shelf, longestDownload)) removed.push_back(std::move(path));
  for (const auto& path : removed) logf("Удалён временный файл прерванной записи: {}", path);
}

// The journal of ERP writes: runs an earlier process left unfinished are marked interrupted,
// and runs older than JOURNAL_KEEP_DAYS removed. A journal that cannot be opened now is tried
// again by the first push, which refuses to write into the ERP without it.
void openWriteJournal(App& app, const std::string& baseDir) {
  app.journal = std::make_shared<WriteJournal>(utf8Text(utf8Path(baseDir) / kJournalFileName));
  long long keepDays = kDefaultJournalKeepDays;
  std::string configured = trimSpace(envOrDefault("JOURNAL_KEEP_DAYS", ""));
  if (!configured.empty() && !parseInt64(configured, keepDays)) {
    logf("JOURNAL_KEEP_DAYS={} не число: журнал хранится {} дней", quoteText(configured), kDefaultJournalKeepDays);
    // Set again because parseInt64 had the variable by reference. A blank setting keeps the
    // default without a log line, and a negative number is passed on as it is.
    keepDays = kDefaultJournalKeepDays;
  }
  // A failure is only logged: app.journal stays set, and the route table relies on that when it
  // dereferences it.
  if (auto tidied = app.journal->tidyAtStart(keepDays); !tidied) {
    logf("Журнал записей в ERP недоступен ({}): {}", app.journal->path(), tidied.error());
  }
}

// The gates of the geocoding services and the cache of their answers beside `.env`; the file
// itself is opened by the first lookup. GEOCODE_CACHE_DAYS: how long a house's point is kept.
std::shared_ptr<GeocodeServices> startGeocoding(const GeocoderConfig& config, const std::string& baseDir) {
  long long houseDays = kDefaultGeocodeCacheDays;
  std::string configured = trimSpace(envOrDefault("GEOCODE_CACHE_DAYS", ""));
  if (!configured.empty() && !parseInt64(configured, houseDays)) {
    logf("GEOCODE_CACHE_DAYS={} не число: координаты домов хранятся {} дней", quoteText(configured),
         kDefaultGeocodeCacheDays);
    houseDays = kDefaultGeocodeCacheDays;
  }
  auto cache = std::make_shared<GeocodeCache>(utf8Text(utf8Path(baseDir) / kGeocodeCacheFileName), houseDays);
  return std::make_shared<GeocodeServices>(config, std::move(cache));
}

}  // namespace

std::unique_ptr<App> startApp(const std::vector<std::string>& commandLine, runtimeValues& values) {
  // App lives on the heap, so its address stays the same when the pointer is returned and the
  // references that routes take into it remain valid.
  auto app = std::make_unique<App>();
  app->commandLine = commandLine;
  std::string baseDir = baseDirectory();
  app->settings.envPath = utf8Text(utf8Path(baseDir) / ".env");

  EnvSettings settings = loadEnvSettings(app->settings.envPath);
  // Must come before the copy into app->settings, so that the handlers and the steps below see the
  // same region paths.
  normalizeRegionsConfig(settings, baseDir);
  app->settings.env = settings;

  values = resolveRuntimeValues(settings);
  app->maxPageSize = values.maxPageSize;
  app->geocoder.config = makeGeocoderConfig(values.provider, values.fallbackToYandex, values.yandexKey,
                                            values.osmDelay, values.acceptStreetLevel);
  logLine(geocoderConfigLogLine(app->geocoder.config));
  app->geocoder.services = startGeocoding(app->geocoder.config, baseDir);

  // The key and the directory have to be in place before openStartupDatabase, which reads both
  // from the store.
  app->regions.regionKey = envOrDefault("REGION_DB_KEY", builtInRegionKey());
  app->regions.regionsDir = resolveRegionsDir(settings, baseDir);
  app->regions.attachIndex = regionIndexAttacher();
  openStartupDatabase(app->regions, settings);
  removeLeftoverFiles(*app, values.timeoutSec);
  openWriteJournal(*app, baseDir);

  // A negative setting becomes 0 here, so the client is not given a negative duration.
  app->httpClient = std::make_unique<HttpClient>(std::chrono::seconds(values.timeoutSec > 0 ? values.timeoutSec : 0));
  // The geocoder and the distribution service borrow this pointer; the client must not be replaced
  // while they are in use.
  app->geocoder.client = app->httpClient.get();
  app->distribution = {envOrDefault("DISTRIBUTION_URL", ""), envOrDefault("DISTRIBUTION_API_KEY", ""),
                       app->httpClient.get()};
  app->origins = makeOriginPolicy(values.listenAddr, envOrDefault("CORS_ALLOWED_ORIGINS", ""),
                                  envOrDefault("ALLOWED_HOSTS", ""));
  // Only "1" turns the sandbox flag on; "true" or "yes" leave it off.
  app->sandbox = trimSpace(envOrDefault("VEMORA_SANDBOX", "")) == "1";
  return app;
}

}  // namespace vemora
