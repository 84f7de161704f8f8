#pragma once
// The one door through which the system geocodes: readiness, dispatch to the
// configured provider with the Nominatim-to-Yandex fallback, and `parseBool`.

#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "geocode/geocode_config.h"
#include "core/http_client.h"
#include "geocode/geocode_result.h"

namespace vemora {

// Trimmed and lower-cased: exactly "1", "on", "yes" or "true" give true.
bool parseBool(std::string_view s);

struct geocoderReadiness {
  bool ready = false;
  std::string message;  // empty when ready
};

// "osm": ready. "yandex": ready with a non-blank key, else the message naming
// YANDEX_GEOCODER_API_KEY. Any other provider: "Геокодер не настроен: неизвестный GEOCODER_PROVIDER=%q".
geocoderReadiness coordinatesGeocoderReady(const GeocoderConfig& cfg);

// The two provider lookups the dispatch chooses between. Real ones by default (see below);
// tests put their own in.
struct geocodeLookups {
  std::function<geocodeResult(std::string_view query)> nominatim;
  std::function<geocodeResult(std::string_view query)> yandex;
};

// The real lookups: osmGeocodeStreet and yandexGeocodeStreet over `client` with `cancel`.
// `cfg` and `client` must outlive the returned lookups.
geocodeLookups providerLookups(const GeocoderConfig& cfg, const HttpClient& client,
                               const CancelToken* cancel = nullptr);

// "osm": Nominatim; when that failed (no house found, or only a street or a settlement), the
// fallback flag is set and the Yandex key is not blank, Yandex with the same query, whose result
// wins only if it succeeded — otherwise the caller sees Nominatim's result. "yandex": Yandex.
// Any other provider: "Неизвестный GEOCODER_PROVIDER: %q". No pause anywhere in here.
geocodeResult geocodeStreet(const GeocoderConfig& cfg, const geocodeLookups& lookups, std::string_view query);
// The same with the real lookups; what the backfill uses on its configuration copy.
geocodeResult geocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, std::string_view query,
                            const CancelToken* cancel = nullptr);

}  // namespace vemora
