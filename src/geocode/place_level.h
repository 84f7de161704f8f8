#pragma once
// What a geocoder says it found for an address. Both services name the level of their answer:
// Yandex in "precision" and "kind" of the feature's GeocoderMetaData, Nominatim in "class",
// "type", "addresstype" and "place_rank" of the place. Only a house is a building's
// coordinates; the point of a street or a settlement is somewhere else.

#include <optional>
#include <string>
#include <string_view>

namespace vemora {

enum class placeLevel {
  unstated,     // the answer names no level (a service that sends none of the fields)
  house,
  nearbyHouse,  // Yandex "near": a house with a neighbouring number
  numberRange,  // Yandex "range": a point placed along the street by the house numbers
  street,
  district,     // a part of a settlement, or a district
  settlement,
  region,       // a region, a county, a country
  other,        // anything else that is not a house: a station, a river, a boundary ...
};

struct foundPlace {
  placeLevel level = placeLevel::unstated;
  std::string word;  // for `other`: the service's own word for it, when it has one
};

// "precision" "exact" or "number" is a house, unless "kind" names a coarser level;
// "near", "range" and "street" say so themselves; any other precision is what "kind" names.
// Without "precision" the kind alone decides; without both the level is unstated.
foundPlace yandexFoundPlace(std::string_view precision, std::string_view kind);

// A "highway" (a road, or a stop on it) is a street. A building or house (by class,
// addresstype, or a place of type house) is a house. Then a known addresstype decides, then
// place_rank (28 and up a house, 26-27 a street, 13-25 a settlement, below that a region), then
// the type of a "place" or "boundary". Nothing of these: unstated.
foundPlace nominatimFoundPlace(std::string_view osmClass, std::string_view osmType, std::string_view addressType,
                               std::optional<long long> placeRank);

// A house, or an answer that names no level (taken as before such fields were read); with
// `acceptStreetLevel` also a street and the Yandex near and range points, which lie on it.
bool acceptedAsHouse(placeLevel level, bool acceptStreetLevel);

// The level as a short code: "house", "near", "range", "street", "district", "settlement",
// "region", "other", "unstated".
std::string_view placeLevelCode(placeLevel level);

// What was found instead of the house, for the operator: "найдена только улица" ...
std::string notHouseText(const foundPlace& place);

}  // namespace vemora
