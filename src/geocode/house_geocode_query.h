#pragma once
// The address text of one house row of the region database, as the geocoders get it.

#include <map>
#include <string>

namespace vemora {

// "Россия, <city type> <city>, <street type> <street>, д. <house>, корп. <building>, стр. <structure>"
// from the columns city_type_name, city_name, street_type_name, street_name, housenum,
// house_add_num_1 and house_add_num_2; absent columns read as empty, every value is trimmed,
// empty parts are left out (a row without a house number ends after the street).
std::string buildHouseGeocodeQuery(const std::map<std::string, std::string>& row);

}  // namespace vemora
