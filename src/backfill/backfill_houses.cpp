/*
 * Works on ERP items already in memory and makes no calls itself. Identifiers are compared as
 * trimmed text, so a number and a string with the same digits match. The walk filters each of a
 * street's two lists first and merges them afterwards, and builds the query only for a house it
 * will geocode.
 */
#include "backfill/backfill_houses.h"

#include <unordered_set>

#include "core/text.h"
#include "erp/erp_client.h"

namespace vemora {

std::string erpTextField(const Json& item, std::string_view name) { return trimSpace(memberString(item, name)); }

bool erpHouseAttachedToStreet(const Json& house, std::string_view streetID) {
  if (streetID.empty()) return true;
  if (erpTextField(house, "parent_id") == streetID) return true;
  if (!house.is_object()) return false;
  auto parents = house.find("parent_ids");
  if (parents == house.end() || !parents->is_array()) return false;
  for (const Json& p : *parents) {
    if (trimSpace(asString(p)) == streetID) return true;
  }
  return false;
}

void filterHousesForStreet(std::vector<Json>& houses, std::string_view streetID) {
  std::erase_if(houses, [streetID](const Json& h) { return !erpHouseAttachedToStreet(h, streetID); });
}

std::vector<Json> mergeStreetHouses(std::vector<Json> first, std::vector<Json> second) {
  std::vector<Json> merged;
  merged.reserve(first.size() + second.size());
  std::unordered_set<std::string> seen;
  for (auto* list : {&first, &second}) {
    for (Json& house : *list) {
      std::string key = erpTextField(house, "building_id");
      if (key.empty()) key = erpTextField(house, "id");
      // Both kinds of key share one set: a house with "building_id" 5 also drops a later one that
      // has only "id" 5.
      if (!key.empty() && !seen.insert(std::move(key)).second) continue;
      merged.push_back(std::move(house));
    }
    list->clear();
  }
  return merged;
}

std::string backfillGeocodeQuery(std::string_view prefix, std::string_view fullName) {
  std::string joined = isBlank(prefix) ? std::string(fullName) : std::string(prefix) + ", " + std::string(fullName);
  std::string query;
  query.reserve(joined.size());
  constexpr std::string_view doubled = ", ,";
  for (size_t at = 0; at < joined.size();) {
    // With prefix "Россия" and name ", Тула" the joined "Россия, , Тула" becomes "Россия,  Тула":
    // the match ends at the second comma, so the space after it stays.
    if (std::string_view(joined).substr(at, doubled.size()) == doubled) {
      query += ", ";
      at += doubled.size();
    } else {
      query += joined[at++];
    }
  }
  size_t begin = query.find_first_not_of(',');
  // Nothing but commas, or an empty text, gives an empty query.
  if (begin == std::string::npos) return "";
  size_t end = query.find_last_not_of(',');
  return query.substr(begin, end - begin + 1);
}

}  // namespace vemora
