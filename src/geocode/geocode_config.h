#pragma once
// The geocoder configuration and how it is built (start-up step 5): the built-in endpoints,
// their environment overrides (YANDEX_GEOCODER_URL, NOMINATIM_URL) and the start-up log line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemora {

// How the process geocodes; fixed at start-up.
struct GeocoderConfig {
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


inline constexpr std::string_view kYandexGeocoderURL = "https://geocode-maps.yandex.ru/1.x/";
inline constexpr std::string_view kNominatimBaseURL = "https://nominatim.openstreetmap.org";
inline constexpr std::string_view kOSMUserAgent = "vemora/1.0";
inline constexpr std::string_view kNominatimPublicHost = "nominatim.openstreetmap.org";

// Reads one environment variable; nullopt when unset. The default reads the process environment.
using envLookup = std::function<std::optional<std::string>(const char* name)>;

// provider: already normalised by normalizeProvider; yandexKey is trimmed here.
// yandexURL: YANDEX_GEOCODER_URL if not blank (trimmed), else the public geocoder.
// osmBaseURL: NOMINATIM_URL if not blank (trimmed), else public Nominatim; trailing "/" removed.
// osmUserAgent: "vemora/1.0".
// nominatimPublic: osmBaseURL names the public service's host, or NOMINATIM_PUBLIC_POLICY is
// "1" (a mirror or a proxy of it, under its usage policy).
GeocoderConfig makeGeocoderConfig(std::string_view provider, bool fallbackToYandex, std::string_view yandexKey,
                                  double osmDelay, bool acceptStreetLevel, const envLookup& getenv = {});

// "geocoder: provider=%s osm_delay=%v fallback_yandex=%v accept_street_level=%v" (start-up
// step 5). Names no key.
std::string geocoderConfigLogLine(const GeocoderConfig& cfg);

}  // namespace vemora
