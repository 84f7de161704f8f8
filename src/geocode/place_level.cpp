/*
 * Maps the words each geocoding service uses for a found place onto one shared scale of levels,
 * and decides which levels pass as a house. yandexFoundPlace and nominatimFoundPlace try the clues
 * in a fixed order, and the first one that matches wins. Their foundPlace then feeds
 * acceptedAsHouse, placeLevelCode for the record, and notHouseText for the message. The word in a
 * foundPlace is filled only when no level fits, to name the object in that message.
 */
#include "geocode/place_level.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vemora {
namespace {

using wordLevel = std::pair<std::string_view, placeLevel>;

// Yandex "kind" values that name a level coarser than a house.
constexpr std::array kYandexKinds = {
    wordLevel{"street", placeLevel::street},      wordLevel{"district", placeLevel::district},
    wordLevel{"locality", placeLevel::settlement}, wordLevel{"area", placeLevel::region},
    wordLevel{"province", placeLevel::region},    wordLevel{"region", placeLevel::region},
    wordLevel{"country", placeLevel::region},
};

// Nominatim words for areas and roads ("addresstype", and "type" of a place or boundary).
constexpr std::array kNominatimAreas = {
    wordLevel{"road", placeLevel::street},
    wordLevel{"suburb", placeLevel::district},
    wordLevel{"quarter", placeLevel::district},
    wordLevel{"neighbourhood", placeLevel::district},
    wordLevel{"city_block", placeLevel::district},
    wordLevel{"city_district", placeLevel::district},
    wordLevel{"district", placeLevel::district},
    wordLevel{"borough", placeLevel::district},
    wordLevel{"residential", placeLevel::district},
    wordLevel{"allotments", placeLevel::district},
    wordLevel{"city", placeLevel::settlement},
    wordLevel{"town", placeLevel::settlement},
    wordLevel{"village", placeLevel::settlement},
    wordLevel{"hamlet", placeLevel::settlement},
    wordLevel{"isolated_dwelling", placeLevel::settlement},
    wordLevel{"farm", placeLevel::settlement},
    wordLevel{"croft", placeLevel::settlement},
    wordLevel{"locality", placeLevel::settlement},
    wordLevel{"municipality", placeLevel::settlement},
    wordLevel{"county", placeLevel::region},
    wordLevel{"state_district", placeLevel::region},
    wordLevel{"state", placeLevel::region},
    wordLevel{"region", placeLevel::region},
    wordLevel{"province", placeLevel::region},
    wordLevel{"country", placeLevel::region},
    wordLevel{"continent", placeLevel::region},
};

// The match is exact and case-sensitive. An unknown word gives nullopt instead of a default level,
// so the caller can move on to its next clue.
template <size_t N>
std::optional<placeLevel> lookUp(const std::array<wordLevel, N>& table, std::string_view word) {
  auto it = std::find_if(table.begin(), table.end(), [word](const wordLevel& e) { return e.first == word; });
  if (it == table.end()) return std::nullopt;
  return it->second;
}

foundPlace other(std::string_view word) { return {placeLevel::other, std::string(word)}; }

// The bounds are tested from the finest down, so each needs only its lower limit: 30 is a house,
// 27 a street, 16 a settlement and 12 a region.
placeLevel rankLevel(long long rank) {
  if (rank >= 28) return placeLevel::house;
  if (rank >= 26) return placeLevel::street;
  if (rank >= 13) return placeLevel::settlement;
  return placeLevel::region;
}

// A word of the service shown in a message only when it looks like one: both services name
// their kinds and types with short lower-case identifiers.
bool showableWord(std::string_view word) {
  // Up to 40 characters from a-z, 0-9, "_" and "-" pass, which keeps arbitrary text from an answer
  // out of the message.
  return !word.empty() && word.size() <= 40 && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

foundPlace yandexFoundPlace(std::string_view precision, std::string_view kind) {
  // A coarse kind overrides the precision: kind "street" with precision "exact" is still a street.
  std::optional<placeLevel> coarseKind = lookUp(kYandexKinds, kind);
  if (coarseKind) return {*coarseKind, {}};
  // Without a precision the kind alone decides, and only "house" makes it a house.
  if (precision.empty()) {
    if (kind.empty()) return {};
    if (kind == "house") return {placeLevel::house, {}};
    return other(kind);
  }
  if (precision == "exact" || precision == "number") return {placeLevel::house, {}};
  if (precision == "near") return {placeLevel::nearbyHouse, {}};
  if (precision == "range") return {placeLevel::numberRange, {}};
  if (precision == "street") return {placeLevel::street, {}};
  // An unrecognised precision is not taken as a house even when the kind says so. The word "house"
  // is dropped then, or the message would say that a house was found instead of a house.
  return other(kind == "house" ? "" : kind);
}

foundPlace nominatimFoundPlace(std::string_view osmClass, std::string_view osmType, std::string_view addressType,
                               std::optional<long long> placeRank) {
  // Tested first, so a highway stays a street whatever its address type or rank says.
  if (osmClass == "highway") return {placeLevel::street, {}};
  if (osmClass == "building" || addressType == "building" || addressType == "house" ||
      (osmClass == "place" && osmType == "house")) {
    return {placeLevel::house, {}};
  }
  // The address type goes before the rank because it names the level outright: "city" with rank 30
  // is a settlement, not a house.
  if (auto level = lookUp(kNominatimAreas, addressType)) return {*level, {}};
  // A known rank always settles the level, so the checks below run only for answers without one.
  if (placeRank) return {rankLevel(*placeRank), {}};
  if (osmClass == "place" || osmClass == "boundary") {
    if (auto level = lookUp(kNominatimAreas, osmType)) return {*level, {}};
    // The class is kept as the word here, not the type that the table did not know.
    return other(osmClass);
  }
  if (!addressType.empty()) return other(addressType);
  return {};
}

// An unstated level passes like a house, so an answer that names no level is not rejected for
// that. The three levels near a house pass only with acceptStreetLevel; district and coarser never
// do.
bool acceptedAsHouse(placeLevel level, bool acceptStreetLevel) {
  switch (level) {
    case placeLevel::unstated:
    case placeLevel::house:
      return true;
    case placeLevel::nearbyHouse:
    case placeLevel::numberRange:
    case placeLevel::street:
      return acceptStreetLevel;
    // A level added to the enum later is refused until it is listed above.
    default:
      return false;
  }
}

std::string_view placeLevelCode(placeLevel level) {
  // There is no default label, so compilers that check enum switches can warn when a new level has
  // no code.
  switch (level) {
    case placeLevel::house: return "house";
    case placeLevel::nearbyHouse: return "near";
    case placeLevel::numberRange: return "range";
    case placeLevel::street: return "street";
    case placeLevel::district: return "district";
    case placeLevel::settlement: return "settlement";
    case placeLevel::region: return "region";
    case placeLevel::other: return "other";
    case placeLevel::unstated: break;
  }
  return "unstated";
}

std::string notHouseText(const foundPlace& place) {
  switch (place.level) {
    case placeLevel::nearbyHouse: return "найден только соседний дом";
    case placeLevel::numberRange: return "найдено только примерное место дома на улице";
    case placeLevel::street: return "найдена только улица";
    case placeLevel::district: return "найден только район";
    case placeLevel::settlement: return "найден только населённый пункт";
    case placeLevel::region: return "найден только регион";
    // Reached mainly for the level other. The word "amenity" is quoted in the text, while
    // "Amenity" fails the check on its capital letter and gives the general wording.
    default:
      if (showableWord(place.word)) return "найден не дом, а объект «" + place.word + "»";
      return "найден не дом, а другой объект";
  }
}

}  // namespace vemora
