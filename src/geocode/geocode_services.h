#pragma once
// The geocoding services as the whole process shares them, and one run's use of them.
// GeocodeServices (one per process, held by the Geocoder below) holds a gate per service and the cache of
// answers. A geocodeRun (one per backfill, export or push page) asks through them: the cache
// first (unless the run bypasses it), then the service's gate, then the service; it counts
// what came from the cache and what was asked, and it stops asking once a service refused
// further requests (a rate limit, a spent quota, a refused key), keeping the operator's words
// for why. A Retry-After of up to kMaxRetryAfterSec is waited once per run before giving up.
// Locking: the gates and the cache lock themselves; a run's stop cause and its one retry are
// guarded by the run's mutex, held only to read or set them; its counts are atomics. Push
// workers share one run.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/http_client.h"
#include "geocode/geocode_cache.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_gate.h"

namespace vemora {

// The public OpenStreetMap Nominatim: at most one request a second, one at a time, in total;
// the margin keeps two starts a second apart as the service sees them, after network jitter.
inline constexpr std::chrono::milliseconds kPublicNominatimSpacing{1050};
// How many requests a self-hosted Nominatim, and the Yandex geocoder, get at once.
inline constexpr int kSelfHostedNominatimInFlight = 4;
inline constexpr int kYandexInFlight = 4;
inline constexpr long long kMaxRetryAfterSec = 60;

// What progress shows while a run waits for its turn.
inline constexpr std::string_view kGateWaitText = "ожидание очереди геокодера";

// The public service's policy applies: its own host, or NOMINATIM_PUBLIC_POLICY=1.
gatePace nominatimPace(const GeocoderConfig& cfg);
gatePace yandexPace();

class GeocodeServices {
 public:
  // `cache` may be empty: nothing is kept then.
  GeocodeServices(const GeocoderConfig& cfg, std::shared_ptr<GeocodeCache> cache)
      : nominatim_(nominatimPace(cfg)), yandex_(yandexPace()), cache_(std::move(cache)) {}

  GeocodeGate& nominatim() { return nominatim_; }
  GeocodeGate& yandex() { return yandex_; }
  GeocodeCache* cache() { return cache_.get(); }

 private:
  GeocodeGate nominatim_;
  GeocodeGate yandex_;
  std::shared_ptr<GeocodeCache> cache_;
};

struct geocodeRunOptions {
  bool useCache = true;
  std::function<bool()> stop;             // the run was stopped: a wait at a gate ends at once
  std::function<void(bool)> waiting;      // true while waiting at a gate, false once through
};

class geocodeRun {
 public:
  // `services` may be null (a geocoder that was never started): the services are then asked directly.
  geocodeRun(GeocodeServices* services, geocodeRunOptions options)
      : services_(services), options_(std::move(options)) {}
  geocodeRun(const geocodeRun&) = delete;
  geocodeRun& operator=(const geocodeRun&) = delete;

  // The dispatch's two lookups, each through the cache and its service's gate. `cfg`,
  // `client` and this run must outlive them.
  geocodeLookups lookups(const GeocoderConfig& cfg, const HttpClient& client, const CancelToken* cancel);

  // Why the run must ask no more (the operator's words); none while it may.
  std::optional<std::string> stopCause() const;
  long long fromCache() const { return fromCache_.load(); }
  long long calls() const { return calls_.load(); }

 private:
  using serviceCall = std::function<geocodeResult(std::string_view)>;
  geocodeResult lookup(GeocodeGate* gate, const std::string& serviceKey, std::string_view query,
                       const CancelToken* cancel, const serviceCall& call);
  geocodeResult stoppedResult() const;
  // Whether the refusal is waited out (once per run): the gate is then held off.
  bool waitOnce(GeocodeGate* gate, const geocodeResult& refused);

  GeocodeServices* services_;
  geocodeRunOptions options_;
  mutable std::mutex mu_;
  std::optional<std::string> stop_;  // guarded by mu_
  bool retried_ = false;             // guarded by mu_
  std::atomic<long long> fromCache_{0};
  std::atomic<long long> calls_{0};
};

// geocodeStreet of the dispatch, asked through the run.
geocodeResult geocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, geocodeRun& run,
                            std::string_view query, const CancelToken* cancel = nullptr);

// The process's geocoder as every run uses it: its configuration, the services' gates and cache,
// and the outbound client. Fixed at start-up; shared by every thread without a lock.
struct Geocoder {
  GeocoderConfig config;
  std::shared_ptr<GeocodeServices> services;  // null: each lookup goes straight to its service
  const HttpClient* client = nullptr;         // null: nothing is sent, every lookup fails
};

// Through the geocoder's gates and cache: as a run of one lookup, or as part of `run`.
geocodeResult geocodeStreet(const Geocoder& geocoder, std::string_view query, const CancelToken* cancel = nullptr);
geocodeResult geocodeStreet(const Geocoder& geocoder, geocodeRun& run, std::string_view query,
                            const CancelToken* cancel = nullptr);

}  // namespace vemora
