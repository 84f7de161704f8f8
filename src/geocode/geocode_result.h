#pragma once
// The result of one geocoding call (shared type of the Overview): optional coordinates and
// an error text. Produced by the dispatch and the two provider clients.

#include <optional>
#include <string>

namespace vemora {

struct geocodeResult {
  std::optional<double> lat;  // degrees; present together with lon
  std::optional<double> lon;
  std::string errText;        // empty on success
  // The service found a place coarser than the house (a street, a settlement ...) and said so;
  // errText says what. Such a point is never a building's coordinates.
  bool approximate = false;
  // Of a point: the service that found it ("osm" or "yandex") and the level it named
  // (placeLevelCode), for the record of what was written where.
  std::string source;
  std::string precision;
  // The service refuses further requests for now (a rate limit, a spent quota, a refused key):
  // the operator's words for it. A run stops on such an answer instead of asking again.
  std::string refusal = {};
  // Seconds the service asked to wait before asking again (Retry-After), when it said so.
  std::optional<long long> retryAfterSec = {};

  // Both coordinates present and no message.
  bool succeeded() const { return lat.has_value() && lon.has_value() && errText.empty(); }

  static geocodeResult point(double lat, double lon, std::string precision = {}) {
    return {lat, lon, {}, false, {}, std::move(precision)};
  }
  static geocodeResult failure(std::string text) { return {std::nullopt, std::nullopt, std::move(text), false, {}, {}}; }
  static geocodeResult notHouse(std::string text) { return {std::nullopt, std::nullopt, std::move(text), true, {}, {}}; }
};

}  // namespace vemora
