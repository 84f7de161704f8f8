#pragma once
// The result of one geocoding call (shared type of the Overview): optional coordinates and
// an error text. Produced by the dispatch and the two provider clients.

#include <optional>
#include <string>

namespace vemora {

struct geocodeResult {
  std::optional<double> lat;  // degrees; present together with lon
  std::optional<double> lon;
  std::string errText;        // empty on success, and for a Nominatim road-only match

  // Both coordinates present and no message. No coordinates with an empty message means
  // "no house-level match" (Nominatim only): a failure without a message.
  bool succeeded() const { return lat.has_value() && lon.has_value() && errText.empty(); }

  static geocodeResult point(double lat, double lon) { return {lat, lon, {}}; }
  static geocodeResult failure(std::string text) { return {std::nullopt, std::nullopt, std::move(text)}; }
};

}  // namespace vemora
