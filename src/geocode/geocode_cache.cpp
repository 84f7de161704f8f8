/*
 * Keeps geocoder answers in an SQLite table and hands them back until they expire. store() asks
 * geocodeKeepDays for a lifetime and writes a row with its expiry time; find() reads the row back
 * under the same service key and query, ignoring expired ones. Both take mu_ and then call
 * openLocked(), which opens the shared connection when there is none. Database errors are
 * swallowed, so callers just see no kept answer.
 */
#include "geocode/geocode_cache.h"

#include VEMORA_SQLITE_HEADER

#include <algorithm>

#include "core/output_file.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/text_forms.h"

namespace vemora {
namespace {

// Coordinates are stored as text, with '' in both columns for an answer without a point. The
// primary key is what lets store() replace an earlier answer to the same query.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS answers (
  service TEXT NOT NULL,
  query TEXT NOT NULL,
  lat TEXT NOT NULL DEFAULT '',
  lon TEXT NOT NULL DEFAULT '',
  err_text TEXT NOT NULL DEFAULT '',
  approximate INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  precision TEXT NOT NULL DEFAULT '',
  stored_epoch INTEGER NOT NULL,
  expires_epoch INTEGER NOT NULL,
  PRIMARY KEY (service, query)
);
)sql";

// Compared for exact equality in geocodeKeepDays: a failure worded differently is not kept unless
// it is approximate or its text is empty.
constexpr std::string_view kNotFoundText = "Не найдено";

bool houseLevel(std::string_view precision) {
  return precision.empty() || precision == "house" || precision == "unstated";
}

// The path is cut off before '@' is sought, since an '@' in a path or query would be taken for the
// end of the user-info. The port stays, so two servers on one host get separate keys.
std::string hostOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // User-info may hold a password: it never goes into the file.
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return toLowerASCII(url);
}

}  // namespace

// The refusal is tested first, so it overrules everything else in the answer. With houseDays 180 a
// point of precision "house" gets 180 days and one of another stated level 30; with houseDays -5
// the house gets 0 and the other still 30.
long long geocodeKeepDays(const geocodeResult& answer, long long houseDays) {
  if (!answer.refusal.empty()) return 0;
  if (answer.succeeded()) return houseLevel(answer.precision) ? std::max(houseDays, 0LL) : kShortKeepDays;
  if (answer.lat || answer.lon) return 0;
  if (answer.approximate || answer.errText == kNotFoundText || answer.errText.empty()) return kShortKeepDays;
  return 0;
}

// The text is part of the primary key, so changing its format makes rows already kept unreachable.
// Switching street-level acceptance likewise moves to a separate set of rows.
std::string geocodeServiceKey(std::string_view kind, std::string_view url, bool acceptStreetLevel) {
  return std::string(kind) + " " + hostOf(trimSpace(url)) + (acceptStreetLevel ? " street-level" : "");
}

GeocodeCache::~GeocodeCache() {
  if (db_) sqlite3_close_v2(db_);
}

// The caller must hold mu_; the connection is opened with NOMUTEX and relies on that lock.
bool GeocodeCache::openLocked() {
  if (db_) return true;
  // A new cache is the owner's alone; SQLite gives its -wal and -shm files the same mode.
  (void)OutputFile::createNew(path_, 0600);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed too.
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, 2000);
  Connection conn(db);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (!conn.exec(sql)) {
      sqlite3_close_v2(db);
      return false;
    }
  }
  db_ = db;
  // Expired answers are dropped once per opening; find() never returns them anyway.
  if (auto stmt = conn.prepare("DELETE FROM answers WHERE expires_epoch <= ?")) {
    stmt->bindInt(1, static_cast<long long>(std::time(nullptr)));
    (void)stmt->step();
  }
  return true;
}

std::optional<geocodeResult> GeocodeCache::find(std::string_view service, std::string_view query, std::time_t now) {
  std::lock_guard lock(mu_);
  if (!openLocked()) return std::nullopt;
  Connection conn(db_);
  auto stmt = conn.prepare(
      "SELECT lat, lon, err_text, approximate, source, precision FROM answers "
      "WHERE service = ? AND query = ? AND expires_epoch > ?");
  if (!stmt) return std::nullopt;
  stmt->bindText(1, service).bindText(2, query).bindInt(3, static_cast<long long>(now));
  auto more = stmt->step();
  if (!more || !*more) return std::nullopt;
  geocodeResult r;
  double lat = 0, lon = 0;
  // Both columns must parse, so a result never carries half a point.
  if (parseDouble(stmt->columnText(0), lat) && parseDouble(stmt->columnText(1), lon)) {
    r.lat = lat;
    r.lon = lon;
  }
  r.errText = stmt->columnText(2);
  r.approximate = stmt->columnText(3) == "1";
  r.source = stmt->columnText(4);
  r.precision = stmt->columnText(5);
  return r;
}

void GeocodeCache::store(std::string_view service, std::string_view query, const geocodeResult& answer,
                         std::time_t now) {
  // Decided before locking, so an answer that is not kept neither waits for the mutex nor creates
  // the file. For 30 days the expiry is now + 30 * 86400 = now + 2592000 seconds.
  long long days = geocodeKeepDays(answer, houseDays_);
  if (days <= 0) return;
  std::lock_guard lock(mu_);
  if (!openLocked()) return;
  Connection conn(db_);
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO answers (service, query, lat, lon, err_text, approximate, source, precision, "
      "stored_epoch, expires_epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return;
  bool point = answer.lat && answer.lon;
  stmt->bindText(1, service)
      .bindText(2, query)
      .bindText(3, point ? formatFloatV(*answer.lat) : "")
      .bindText(4, point ? formatFloatV(*answer.lon) : "")
      .bindText(5, answer.errText)
      .bindInt(6, answer.approximate ? 1 : 0)
      .bindText(7, answer.source)
      .bindText(8, answer.precision)
      .bindInt(9, static_cast<long long>(now))
      .bindInt(10, static_cast<long long>(now) + days * 86400);
  (void)stmt->step();
}

}  // namespace vemora
