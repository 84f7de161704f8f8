/*
 * Builds the address line from a house row in two steps: country, city and street first, then the
 * house with its building and structure numbers. Values are trimmed as they are read and empty
 * parts are never added, so no stray commas appear.
 */
#include "geocode/house_geocode_query.h"

#include <vector>

#include "core/text.h"

namespace vemora {
namespace {

std::string column(const std::map<std::string, std::string>& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? std::string() : trimSpace(it->second);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::string buildHouseGeocodeQuery(const std::map<std::string, std::string>& row) {
  std::vector<std::string> parts{"Россия"};
  // The outer trim removes the joining blank when the type or the name is missing: "" and "Казань"
  // give "Казань".
  std::string city = trimSpace(column(row, "city_type_name") + " " + column(row, "city_name"));
  if (!city.empty()) parts.push_back(city);
  std::string street = trimSpace(column(row, "street_type_name") + " " + column(row, "street_name"));
  if (!street.empty()) parts.push_back(street);
  std::string base = join(parts);

  std::string house = column(row, "housenum");
  // Without a house number, the building and structure columns are ignored even when filled.
  if (house.empty()) return base;
  std::vector<std::string> houseParts{"д. " + house};
  if (std::string b = column(row, "house_add_num_1"); !b.empty()) houseParts.push_back("корп. " + b);
  if (std::string s = column(row, "house_add_num_2"); !s.empty()) houseParts.push_back("стр. " + s);
  return base + ", " + join(houseParts);
}

}  // namespace vemora
