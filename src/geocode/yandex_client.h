#pragma once
// The Yandex geocoder client: one GET of the HTTP geocoder per call, no state,
// no logging, no throttling, no retries.

#include <string_view>

#include "core/cancel.h"
#include "geocode/geocode_config.h"
#include "core/http_client.h"
#include "geocode/geocode_result.h"

namespace vemora {

// The operator's words when an answer refuses the key's further requests: 429, or a 403 whose
// body speaks of a limit or quota, is the spent daily limit; any other 401 or 403 a refused
// key; "" for any other answer.
std::string yandexRefusal(long status, std::string_view bodyStart);

// GET <yandexURL>?apikey=..&format=json&geocode=<query unchanged>&results=1, form-encoded,
// no headers of our own.
HttpRequest buildYandexRequest(const GeocoderConfig& cfg, std::string_view query);

// Reads the body of a 200 answer: "pos" of the first feature, "lon lat", swapped into the
// result; or one of the texts "Некорректный ответ геокодера", "Не найдено",
// "Нет точки в ответе", "Разбор ответа геокодера". The point is then judged by answeredPoint
// with the level that "precision" and "kind" of the feature's GeocoderMetaData name.
geocodeResult parseYandexAnswer(std::string_view body, bool acceptStreetLevel = false);

// The whole call. Blank key or query: "Пустой ключ или запрос", nothing sent. A client failure
// gives the client's text with the key masked; a status other than 200 gives "HTTP <code>".
// `cancel` is handed to the HTTP client; by default the call runs to its end, and callers
// that want it stopped with their request pass the request's token.
geocodeResult yandexGeocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, std::string_view query,
                                  const CancelToken* cancel = nullptr);

}  // namespace vemora
