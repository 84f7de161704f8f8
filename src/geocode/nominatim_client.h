#pragma once
// The Nominatim geocoder client: one search request per call for a house-level
// match, no state, no logging, no throttling, no retries.

#include <string_view>

#include "core/cancel.h"
#include "geocode/geocode_config.h"
#include "core/http_client.h"
#include "geocode/geocode_answer.h"
#include "geocode/geocode_result.h"

namespace vemora {

// The operator's words when an answer refuses further requests: 429, or a 403 whose body
// speaks of a limit, the usage policy or a block; "" for any other answer.
std::string nominatimRefusal(long status, std::string_view bodyStart);

// The result of an exchange that gave no answer: its text, and the refusal with Retry-After.
geocodeResult nominatimFailure(const geocode_detail::answerFailure& failure);

// The search URL: osmBaseURL trimmed, every trailing "/" removed, then "/search".
std::string nominatimSearchURL(const GeocoderConfig& cfg);

// GET <search URL>?countrycodes=ru&format=json&limit=1&q=<cleaned query>, form-encoded,
// with the header User-Agent: osmUserAgent.
HttpRequest buildNominatimRequest(const GeocoderConfig& cfg, std::string_view query);

// Reads the body of a 200 answer: "lat"/"lon" of the first place, judged by answeredPoint with
// the level that its "class", "type", "addresstype" and "place_rank" name (a road, for one, is
// not a house, so the dispatch may fall back to Yandex); or one of the texts
// "Некорректный ответ геокодера", "Не найдено", "Разбор ответа геокодера".
geocodeResult parseNominatimAnswer(std::string_view body, bool acceptStreetLevel = false);

// The whole call. Blank query: "Пустой запрос", nothing sent. A client failure gives the
// client's text; a status other than 200 gives "HTTP <code>". `cancel` goes to the client.
geocodeResult osmGeocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, std::string_view query,
                               const CancelToken* cancel = nullptr);

}  // namespace vemora
