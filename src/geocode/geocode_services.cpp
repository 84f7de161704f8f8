/*
 * Sends each address lookup through the cache, the service's gate and then the provider client,
 * and keeps one run's counts and stop cause. The dispatch gets two callables from
 * geocodeRun::lookups, both ending in geocodeRun::lookup. A refusal goes to waitOnce, which either
 * grants the run's single wait or records the stop cause. From then on lookups are answered with
 * that cause, without the cache or the service.
 */
#include "geocode/geocode_services.h"

#include "core/text.h"
#include "geocode/geocode_answer.h"
#include "geocode/geocode_pause.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"

namespace vemora {

gatePace nominatimPace(const GeocoderConfig& cfg) {
  if (cfg.nominatimPublic) return {kPublicNominatimSpacing, 1};
  return {osmDelayDuration(cfg), kSelfHostedNominatimInFlight};
}

gatePace yandexPace() { return {std::chrono::nanoseconds::zero(), kYandexInFlight}; }

std::optional<std::string> geocodeRun::stopCause() const {
  std::lock_guard lock(mu_);
  return stop_;
}

// The cause is put in both errText and refusal, so a caller sees the same refusal whether its own
// request met it or an earlier one did.
geocodeResult geocodeRun::stoppedResult() const {
  std::string cause = stopCause().value_or("");
  geocodeResult r = geocodeResult::failure(cause);
  r.refusal = cause;
  return r;
}

bool geocodeRun::waitOnce(GeocodeGate* gate, const geocodeResult& refused) {
  std::lock_guard lock(mu_);
  // Another worker may have stopped the run while this request was under way; the first cause is
  // kept.
  if (stop_) return false;
  // The retry belongs to the run, not to the address or the service. A first Retry-After of 30 is
  // waited out, the next refusal ends the run, and a first one of 61 or with no value ends it at
  // once.
  if (!retried_ && refused.retryAfterSec && *refused.retryAfterSec <= kMaxRetryAfterSec) {
    retried_ = true;
    if (gate) gate->holdOff(std::chrono::seconds(*refused.retryAfterSec));
    return true;
  }
  stop_ = refused.refusal;
  return false;
}

geocodeResult geocodeRun::lookup(GeocodeGate* gate, const std::string& serviceKey, std::string_view query,
                                 const CancelToken* cancel, const serviceCall& call) {
  if (stopCause()) return stoppedResult();
  GeocodeCache* cache = services_ ? services_->cache() : nullptr;
  if (cache && options_.useCache) {
    // A cached answer returns before the gate, so it takes no turn and does not count as a call.
    if (auto kept = cache->find(serviceKey, query)) {
      ++fromCache_;
      return *kept;
    }
  }
  // The stop cause is part of the condition so that workers waiting at a gate leave when another
  // worker's refusal ends the run.
  auto stopped = [this, cancel] {
    return (cancel && cancel->cancelled()) || (options_.stop && options_.stop()) || stopCause().has_value();
  };
  for (;;) {
    auto turn = gate ? gate->enter(stopped, options_.waiting) : std::optional<GeocodeGate::Turn>();
    if (gate && !turn) return stopCause() ? stoppedResult() : geocodeResult::failure("остановлено");
    geocodeResult r = call(query);
    ++calls_;
    // The turn is given up before the answer is stored or a Retry-After is slept, so it is not
    // held during either.
    turn.reset();
    if (r.refusal.empty()) {
      // A lookup cut short by the cancellation says nothing of the address.
      if (cache && !(cancel && cancel->cancelled())) cache->store(serviceKey, query, r);
      return r;
    }
    // A true result also means retryAfterSec has a value, which the dereference below relies on.
    if (!waitOnce(gate, r)) return r;
    // A Retry-After is waited out without a gate too.
    if (!gate) sleepUntilStopped(stopped)(std::chrono::seconds(*r.retryAfterSec));
  }
}

geocodeLookups geocodeRun::lookups(const GeocoderConfig& cfg, const HttpClient& client, const CancelToken* cancel) {
  GeocodeGate* osmGate = services_ ? &services_->nominatim() : nullptr;
  GeocodeGate* yandexGate = services_ ? &services_->yandex() : nullptr;
  // acceptStreetLevel is part of the key because the same answer can be a point under one setting
  // and a failure under the other.
  std::string osmKey = geocodeServiceKey("nominatim", cfg.osmBaseURL, cfg.acceptStreetLevel);
  std::string yandexKey = geocodeServiceKey("yandex", cfg.yandexURL, cfg.acceptStreetLevel);
  // The gate pointers and keys are captured by value since they are locals here; cfg and client
  // stay references.
  return {
      [this, &cfg, &client, cancel, osmGate, osmKey](std::string_view q) {
        return lookup(osmGate, osmKey, q, cancel,
                      [&](std::string_view query) { return osmGeocodeStreet(cfg, client, query, cancel); });
      },
      [this, &cfg, &client, cancel, yandexGate, yandexKey](std::string_view q) {
        return lookup(yandexGate, yandexKey, q, cancel,
                      [&](std::string_view query) { return yandexGeocodeStreet(cfg, client, query, cancel); });
      },
  };
}

geocodeResult geocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, geocodeRun& run,
                            std::string_view query, const CancelToken* cancel) {
  return geocodeStreet(cfg, run.lookups(cfg, client, cancel), query);
}

namespace {

// A geocoder without a client answers as the provider clients would, without sending.
geocodeLookups unsentLookups(const GeocoderConfig& cfg) {
  return {
      [](std::string_view q) {
        return geocodeResult::failure(isBlank(q) ? "Пустой запрос" : geocode_detail::kNoHttpClientText);
      },
      [&cfg](std::string_view q) {
        if (isBlank(cfg.yandexAPIKey) || isBlank(q)) return geocodeResult::failure("Пустой ключ или запрос");
        return geocodeResult::failure(geocode_detail::kNoHttpClientText);
      },
  };
}

}  // namespace

geocodeResult geocodeStreet(const Geocoder& geocoder, std::string_view query, const CancelToken* cancel) {
  // The run lives for this call only, so a refusal met here does not stop later calls.
  geocodeRun run(geocoder.services.get(), {});
  return geocodeStreet(geocoder, run, query, cancel);
}

geocodeResult geocodeStreet(const Geocoder& geocoder, geocodeRun& run, std::string_view query,
                            const CancelToken* cancel) {
  if (!geocoder.client) return geocodeStreet(geocoder.config, unsentLookups(geocoder.config), query);
  return geocodeStreet(geocoder.config, *geocoder.client, run, query, cancel);
}

}  // namespace vemora
