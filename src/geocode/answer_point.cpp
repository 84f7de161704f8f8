#include "geocode/answer_point.h"

#include <cmath>

#include "core/text_forms.h"

namespace vemora {
namespace {

// One metre in degrees of a great circle (the equator is 40075 km long).
constexpr double kMetreInDegrees = 360.0 / 40'075'016.686;

}  // namespace

std::string geoPointFault(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > kLatitudeLimit ||
      std::fabs(lon) > kLongitudeLimit) {
    return "Точка вне допустимых пределов: широта " + formatFloatV(lat) + ", долгота " + formatFloatV(lon);
  }
  if (std::hypot(lat, lon) <= kMetreInDegrees) return "Нулевая точка (0, 0) в ответе";
  return {};
}

geocodeResult answeredPoint(double lat, double lon, const foundPlace& place, bool acceptStreetLevel) {
  if (std::string fault = geoPointFault(lat, lon); !fault.empty()) return geocodeResult::failure(std::move(fault));
  if (!acceptedAsHouse(place.level, acceptStreetLevel)) return geocodeResult::notHouse(notHouseText(place));
  // Adding zero turns -0 into 0, so no coordinate text ever reads "-0".
  return geocodeResult::point(lat + 0.0, lon + 0.0, std::string(placeLevelCode(place.level)));
}

}  // namespace vemora
