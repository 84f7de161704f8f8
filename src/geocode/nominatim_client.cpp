/*
 * Asks Nominatim for one place and turns the exchange into a geocodeResult. osmGeocodeStreet
 * builds the request, fetches it, and passes the body to parseNominatimAnswer or the failure to
 * nominatimFailure. A parsed point is not returned directly: its place words and rank go along to
 * answeredPoint, which judges whether it is good enough. Nothing is kept between calls.
 */
#include "geocode/nominatim_client.h"

#include "core/json_read.h"
#include "core/text.h"
#include "geocode/answer_point.h"
#include "geocode/geocode_answer.h"
#include "geocode/nominatim_query.h"

namespace vemora {

using namespace geocode_detail;

namespace {

foundPlace nominatimPlace(const Json& place) {
  auto field = [&](const char* name) { return trimSpace(textForm(member(&place, name))); };
  long long rank = 0;
  std::optional<long long> placeRank;
  // A rank that does not parse stays absent rather than 0, since 0 would be read as a region.
  if (parseInt64(field("place_rank"), rank)) placeRank = rank;
  return nominatimFoundPlace(field("class"), field("type"), field("addresstype"), placeRank);
}

}  // namespace

std::string nominatimRefusal(long status, std::string_view bodyStart) {
  if (status == 429) return "Nominatim ограничил запросы (HTTP 429)";
  // A 403 alone is treated as an ordinary failure; it counts as a refusal, which can end a whole
  // run, only when the body names a limit or block. The signs are lower-case, so the body is
  // lowered before the search.
  if (status != 403) return "";
  std::string words = toLowerUnicode(bodyStart);
  for (std::string_view sign : {"limit", "usage policy", "blocked", "too many", "ограничен"}) {
    if (words.find(sign) != std::string::npos) return "Nominatim ограничил запросы (HTTP 403)";
  }
  return "";
}

geocodeResult nominatimFailure(const answerFailure& failure) {
  geocodeResult r = geocodeResult::failure(failure.text);
  r.refusal = nominatimRefusal(failure.status, failure.bodyStart);
  // Retry-After is read only for a refusal, as the run's retry looks at it in no other case.
  if (!r.refusal.empty()) r.retryAfterSec = retryAfterSeconds(failure.retryAfter);
  return r;
}

std::string nominatimSearchURL(const GeocoderConfig& cfg) {
  std::string base = trimSpace(cfg.osmBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/search";
}

HttpRequest buildNominatimRequest(const GeocoderConfig& cfg, std::string_view query) {
  HttpRequest req;
  req.method = "GET";
  // Keys in alphabetical order.
  req.url = nominatimSearchURL(cfg) + "?" +
            encodeForm({{"countrycodes", "ru"},
                        {"format", "json"},
                        {"limit", "1"},
                        {"q", cleanNominatimQuery(query)}});
  // An empty token would make libcurl send an empty header; without one nothing is sent.
  if (!cfg.osmUserAgent.empty()) req.headers.emplace_back("User-Agent", cfg.osmUserAgent);
  return req;
}

geocodeResult parseNominatimAnswer(std::string_view body, bool acceptStreetLevel) {
  auto doc = readFirstJSON(body);
  // An array of objects (null elements allowed) or null; anything else is not an answer.
  bool shapeOK = doc && (doc->is_array() || doc->is_null());
  if (shapeOK && doc->is_array()) {
    // Every element is checked although only the first is used, so a single number or string among
    // the objects rejects the whole answer.
    for (const Json& el : *doc) {
      if (!el.is_object() && !el.is_null()) {
        shapeOK = false;
        break;
      }
    }
  }
  if (!shapeOK) return geocodeResult::failure("Некорректный ответ геокодера");
  if (doc->is_null() || doc->empty()) return geocodeResult::failure("Не найдено");

  const Json* first = &(*doc)[0];
  double lat = 0, lon = 0;
  // Both coordinates must parse before any point is made, so a result never carries one without
  // the other.
  if (!parseDecimalReal(textForm(member(first, "lat")), lat) || !parseDecimalReal(textForm(member(first, "lon")), lon)) {
    return geocodeResult::failure("Разбор ответа геокодера");
  }
  return answeredPoint(lat, lon, nominatimPlace(*first), acceptStreetLevel);
}

geocodeResult osmGeocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, std::string_view query,
                               const CancelToken* cancel) {
  // Tested on the raw query, before any cleaning, so a blank one costs no request.
  if (isBlank(query)) return geocodeResult::failure("Пустой запрос");
  auto body = fetchAnswer(client, buildNominatimRequest(cfg, query), cancel);
  if (!body) return nominatimFailure(body.error());
  return parseNominatimAnswer(*body, cfg.acceptStreetLevel);
}

}  // namespace vemora
