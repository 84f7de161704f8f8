#pragma once
// The answers of the geocoders kept on this machine: an SQLite file beside `.env` (WAL,
// owner-only), keyed by the service and the exact query text. A house's point is kept for
// GEOCODE_CACHE_DAYS, an answer that found nothing, or only a street (or coarser), for
// kShortKeepDays: such answers change as the map fills in. Failures that say nothing of the
// address (a refusal, no connection, an unreadable answer) are never kept, nor is any key: the
// service is named by its kind and host only.
// Locking: mu_ guards the one connection; every call holds it for one statement.
// Invariants: the file is opened on first use, and again after a failed opening; a cache that
// cannot be opened or written answers "not kept" and geocoding goes on without it.

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "geocode/geocode_result.h"

struct sqlite3;

namespace vemora {

inline constexpr const char* kGeocodeCacheFileName = "vemora-geocode-cache.sqlite";
inline constexpr long long kDefaultGeocodeCacheDays = 180;
inline constexpr long long kShortKeepDays = 30;

class GeocodeCache {
 public:
  // `houseDays` of 0 or less keeps no house points (the short-lived answers still are kept).
  GeocodeCache(std::string path, long long houseDays) : path_(std::move(path)), houseDays_(houseDays) {}
  ~GeocodeCache();
  GeocodeCache(const GeocodeCache&) = delete;
  GeocodeCache& operator=(const GeocodeCache&) = delete;

  // The kept answer of `service` to `query`, when one has not expired at `now`.
  std::optional<geocodeResult> find(std::string_view service, std::string_view query,
                                    std::time_t now = std::time(nullptr));
  // Keeps the answer when it says something of the address (see above).
  void store(std::string_view service, std::string_view query, const geocodeResult& answer,
             std::time_t now = std::time(nullptr));

  const std::string& path() const { return path_; }

 private:
  bool openLocked();

  std::string path_;
  long long houseDays_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
};

// How many days an answer is kept: a house's point `houseDays`, a street's point, an answer
// that found only something coarser, or "Не найдено" kShortKeepDays; 0 for an answer that is
// not kept at all.
long long geocodeKeepDays(const geocodeResult& answer, long long houseDays);

// The cache's name of a service: its kind and the host of its URL ("nominatim 127.0.0.1:8080"),
// and whether street-level points count as houses, which changes what its answers mean.
std::string geocodeServiceKey(std::string_view kind, std::string_view url, bool acceptStreetLevel);

}  // namespace vemora
