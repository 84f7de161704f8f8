/*
 * Builds the geocoder configuration from the caller's settings, the built-in endpoints and
 * environment overrides, and formats its log line. makeGeocoderConfig resolves the service URLs
 * first, because the public-policy flag is derived from the final Nominatim URL.
 */
#include "geocode/geocode_config.h"

#include "core/platform.h"
#include "core/text.h"
#include "core/text_forms.h"

namespace vemora {
namespace {

// A `getenv` that is set replaces the process environment entirely: when it returns nullopt, the
// built-in value is used. A blank value counts as unset.
std::string overridden(const envLookup& getenv, const char* name, std::string_view builtIn) {
  std::optional<std::string> value = getenv ? getenv(name) : environmentValue(name);
  if (value) {
    std::string trimmed = trimSpace(*value);
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(builtIn);
}

// The host of a URL without user-info and port, lower-cased.
std::string urlHostName(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is left whole, port included.
  if (!url.empty() && url.front() != '[') url = url.substr(0, url.find(':'));
  return toLowerASCII(url);
}

}  // namespace

GeocoderConfig makeGeocoderConfig(std::string_view provider, bool fallbackToYandex, std::string_view yandexKey,
                                  double osmDelay, bool acceptStreetLevel, const envLookup& getenv) {
  GeocoderConfig cfg;
  cfg.provider = std::string(provider);
  cfg.fallbackToYandex = fallbackToYandex;
  cfg.yandexAPIKey = trimSpace(yandexKey);
  cfg.yandexURL = overridden(getenv, "YANDEX_GEOCODER_URL", kYandexGeocoderURL);
  cfg.osmBaseURL = overridden(getenv, "NOMINATIM_URL", kNominatimBaseURL);
  while (!cfg.osmBaseURL.empty() && cfg.osmBaseURL.back() == '/') cfg.osmBaseURL.pop_back();
  cfg.osmUserAgent = std::string(kOSMUserAgent);
  std::optional<std::string> publicPolicy = getenv ? getenv("NOMINATIM_PUBLIC_POLICY")
                                                   : environmentValue("NOMINATIM_PUBLIC_POLICY");
  // Hosts are compared without port or letter case, so neither in an override hides the public
  // service. The variable can only switch the policy on; "0" does not lift it from the public
  // host.
  cfg.nominatimPublic = urlHostName(cfg.osmBaseURL) == kNominatimPublicHost ||
                        (publicPolicy && trimSpace(*publicPolicy) == "1");
  cfg.osmDelay = osmDelay;
  cfg.acceptStreetLevel = acceptStreetLevel;
  return cfg;
}

// Leaves out the URLs as well as the key, as an override may contain user-info.
std::string geocoderConfigLogLine(const GeocoderConfig& cfg) {
  return "geocoder: provider=" + cfg.provider + " osm_delay=" + formatFloatV(cfg.osmDelay) +
         " fallback_yandex=" + formatBool(cfg.fallbackToYandex) +
         " accept_street_level=" + formatBool(cfg.acceptStreetLevel);
}

}  // namespace vemora
