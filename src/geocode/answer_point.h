#pragma once
// The point of a geocoder answer, judged before anyone may use it as a building's coordinates:
// a usable coordinate pair, and a place that is the house.

#include <string>

#include "geocode/geocode_result.h"
#include "geocode/place_level.h"

namespace vemora {

inline constexpr double kLatitudeLimit = 90;
inline constexpr double kLongitudeLimit = 180;

// Why a pair cannot be a point on the map, or "" when it can: it must be finite, with the
// latitude within ±90 and the longitude within ±180, and not (0, 0) or within a metre of it,
// the point services answer when they have none.
std::string geoPointFault(double lat, double lon);

// The result of an answer that carries this point and this place: a failure with the fault's
// text, a not-house result saying what was found instead, or the point (a negative zero
// written as zero).
geocodeResult answeredPoint(double lat, double lon, const foundPlace& place, bool acceptStreetLevel);

}  // namespace vemora
