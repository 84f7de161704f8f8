/*
 * Asks the Yandex geocoder for one address and turns its answer, or its refusal, into a
 * geocodeResult. yandexGeocodeStreet drives the rest: it builds the request, fetches it and hands
 * a received body to parseYandexAnswer. A failed fetch goes to yandexRefusal instead, which
 * decides whether the service turned down the key itself rather than this one query.
 */
#include "geocode/yandex_client.h"

#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"
#include "geocode/answer_point.h"
#include "geocode/geocode_answer.h"

namespace vemora {

using namespace geocode_detail;

namespace {

std::string endpointURL(const GeocoderConfig& cfg, std::string_view key, std::string_view query) {
  // Keys in alphabetical order.
  return cfg.yandexURL + "?" +
         encodeForm({{"apikey", std::string(key)},
                     {"format", "json"},
                     {"geocode", std::string(query)},
                     {"results", "1"}});
}

}  // namespace

std::string yandexRefusal(long status, std::string_view bodyStart) {
  // Lowercased first, so that "Limit" and "ЛИМИТ" match the lowercase words searched for below.
  std::string words = toLowerUnicode(bodyStart);
  bool limit = words.find("limit") != std::string::npos || words.find("лимит") != std::string::npos ||
               words.find("quota") != std::string::npos;
  // The limit test stands before the general 403 test, so that a 403 speaking of a quota is not
  // reported as a rejected key. A 401 with the same words still is.
  if (status == 429 || (status == 403 && limit)) return "Yandex: исчерпан суточный лимит ключа";
  if (status == 401 || status == 403) return "Yandex отклонил ключ";
  return "";
}

HttpRequest buildYandexRequest(const GeocoderConfig& cfg, std::string_view query) {
  HttpRequest req;
  req.method = "GET";
  req.url = endpointURL(cfg, cfg.yandexAPIKey, query);
  return req;
}

geocodeResult parseYandexAnswer(std::string_view body, bool acceptStreetLevel) {
  auto doc = readFirstJSON(body);
  // null counts as an empty object; any other non-object is not an answer.
  if (!doc || !(doc->is_object() || doc->is_null())) return geocodeResult::failure("Некорректный ответ геокодера");

  const Json* features = member(member(member(&*doc, "response"), "GeoObjectCollection"), "featureMember");
  // An empty array means the service answered but found no address; a missing or differently typed
  // one gets the same text.
  if (features == nullptr || !features->is_array() || features->empty()) return geocodeResult::failure("Не найдено");

  const Json* geoObject = member(&(*features)[0], "GeoObject");
  const Json* pos = member(member(geoObject, "Point"), "pos");
  std::string text = trimSpace(textForm(pos));
  if (text.empty()) return geocodeResult::failure("Нет точки в ответе");

  auto fields = splitFields(text);
  double lon = 0, lat = 0;
  // The count is tested first, which keeps the indexing in range. With "37.61 55.75" lon becomes
  // 37.61 and lat 55.75; fields after the second are ignored.
  if (fields.size() < 2 || !parseDecimalReal(fields[0], lon) || !parseDecimalReal(fields[1], lat)) {
    return geocodeResult::failure("Разбор ответа геокодера");
  }
  const Json* meta = member(member(geoObject, "metaDataProperty"), "GeocoderMetaData");
  foundPlace place = yandexFoundPlace(trimSpace(textForm(member(meta, "precision"))),
                                      trimSpace(textForm(member(meta, "kind"))));
  // Here the order turns round: the text gave longitude first, answeredPoint takes latitude first.
  return answeredPoint(lat, lon, place, acceptStreetLevel);
}

geocodeResult yandexGeocodeStreet(const GeocoderConfig& cfg, const HttpClient& client, std::string_view query,
                                  const CancelToken* cancel) {
  if (isBlank(cfg.yandexAPIKey) || isBlank(query)) return geocodeResult::failure("Пустой ключ или запрос");
  HttpRequest req = buildYandexRequest(cfg, query);
  // The client's failure texts quote the URL, and the URL carries the key: mask it in every
  // spelling, because these texts end up in log lines (keys never reach a log line).
  auto redact = [&](const std::string& text) { return maskKeys(text, cfg.yandexAPIKey); };
  auto body = fetchAnswer(client, req, cancel, redact);
  if (!body) {
    geocodeResult r = geocodeResult::failure(body.error().text);
    // The wait is read for refusals alone: after a 500, say, refusal is empty and retryAfterSec
    // keeps its default.
    r.refusal = yandexRefusal(body.error().status, body.error().bodyStart);
    if (!r.refusal.empty()) r.retryAfterSec = retryAfterSeconds(body.error().retryAfter);
    return r;
  }
  return parseYandexAnswer(*body, cfg.acceptStreetLevel);
}

}  // namespace vemora
