/*
 * Chooses which geocoding service answers a query, and checks beforehand whether the configuration
 * allows it. The client overload of geocodeStreet wraps the real services with providerLookups and
 * passes them to the lookup overload, which holds the provider and fallback rules.
 */
#include "geocode/geocode_dispatch.h"

#include "core/text.h"
#include "core/text_forms.h"
#include "geocode/geocode_answer.h"
#include "geocode/geocode_services.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"

namespace vemora {

bool parseBool(std::string_view s) {
  std::string v = toLowerUnicode(trimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Looks at the configuration alone and sends nothing. "osm" is ready even without a Yandex key,
// since a blank key merely disables the fallback.
geocoderReadiness coordinatesGeocoderReady(const GeocoderConfig& cfg) {
  if (cfg.provider == "osm") return {true, {}};
  if (cfg.provider == "yandex") {
    if (!isBlank(cfg.yandexAPIKey)) return {true, {}};
    return {false,
            "Геокодер Yandex: укажите ключ в «Параметры» или переменную окружения YANDEX_GEOCODER_API_KEY "
            "(либо в «Параметры» выберите геокодер OpenStreetMap)"};
  }
  return {false, "Геокодер не настроен: неизвестный GEOCODER_PROVIDER=" + quoteText(cfg.provider)};
}

geocodeLookups providerLookups(const GeocoderConfig& cfg, const HttpClient& client, const CancelToken* cancel) {
  return {
      [&cfg, &client, cancel](std::string_view q) { return osmGeocodeStreet(cfg, client, q, cancel); },
      [&cfg, &client, cancel](std::string_view q) { return yandexGeocodeStreet(cfg, client, q, cancel); },
  };
}

namespace {

// A failed result keeps whatever source it came with.
geocodeResult from(std::string_view source, geocodeResult r) {
  if (r.succeeded()) r.source = source;
  return r;
}

}  // namespace

geocodeResult geocodeStreet(const GeocoderConfig& cfg, const geocodeLookups& lookups, std::string_view query) {
  if (cfg.provider == "osm") {
    geocodeResult r = from("osm", lookups.nominatim(query));
    if (cfg.fallbackToYandex && !r.succeeded() && !isBlank(cfg.yandexAPIKey)) {
      geocodeResult y = from("yandex", lookups.yandex(query));
      // A failed fallback is dropped together with its text, so the caller sees why Nominatim
      // failed.
      if (y.succeeded()) return y;
    }
    return r;
  }
  if (cfg.provider == "yandex") return from("yandex", lookups.yandex(query));
  return geocodeResult::failure("Неизвестный GEOCODER_PROVIDER: " + quoteText(cfg.provider));
}

geocodeResult geocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, std::string_view query,
                            const CancelToken* cancel) {
  // The temporary lookups hold references to cfg and client, which is sound because they are used
  // only during this call.
  return geocodeStreet(cfg, providerLookups(cfg, client, cancel), query);
}

}  // namespace vemora
