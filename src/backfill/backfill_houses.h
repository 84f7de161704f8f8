#pragma once
// The pure rules of the coordinate backfill about one ERP house item: its text fields, the
// street it hangs under, whether it already has coordinates, the address text sent to the
// geocoder, and the merge of the two house lists of a street.

#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace vemora {

// The text form of a member: asString of its value, trimmed; "" when absent or null.
std::string erpTextField(const Json& item, std::string_view name);

// True when the text form of "parent_id" is `streetID`, or "parent_ids" is an array with an
// element whose text form is `streetID`. An empty `streetID` admits every house.
bool erpHouseAttachedToStreet(const Json& house, std::string_view streetID);
// Keeps, in order, the houses attached to `streetID`.
void filterHousesForStreet(std::vector<Json>& houses, std::string_view streetID);

// `first` followed by `second`, keeping of the houses with one key only the first; the key is
// the text form of "building_id", else of "id". A house without either always stays.
std::vector<Json> mergeStreetHouses(std::vector<Json> first, std::vector<Json> second);

// prefix + ", " + full name (the full name alone when the prefix is blank), every ", ,"
// replaced once by ", " in one pass from the left, then commas cut from both ends.
std::string backfillGeocodeQuery(std::string_view prefix, std::string_view fullName);

}  // namespace vemora
