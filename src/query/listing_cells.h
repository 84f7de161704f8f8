#pragma once
// What the import files make of a listed address row: the columns they read, the row's
// address cells (import_cells.h), and what the file holds, for its name.
// Plain values, no locking.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "query/import_cells.h"
#include "query/listing_request.h"
#include "query/listing_rows.h"

namespace vemora {

// The row values the listings read: what the address cells are made of, then what tells the
// row's settlement, street and house apart.
enum AddressRead : size_t {
  kCity, kStreet, kHouse, kApartments, kCityType, kStreetType, kAddNum1, kAddNum2,
  kCityID, kStreetID, kStreetLevel, kHouseGUID
};
inline constexpr std::array<std::string_view, 12> kAddressReadColumns = {
    "city_name",      "street_name",      "housenum",        "apartment_count",
    "city_type_name", "street_type_name", "house_add_num_1", "house_add_num_2",
    "city_object_id", "street_object_id", "street_level",    "house_object_guid"};

// The address cells of a row.
struct AddressCells {
  std::string city, street, house;
};

// The cells of the listing's current row, read by kAddressReadColumns.
AddressCells addressCellsOf(const ImportNames& names, const ListingRows& row);

// What the file holds, for its name: the settlement, the street and the house the filters
// chose, as the rows name them (by id when no row does); nothing for a whole region.
class FilePlace {
 public:
  // The first row names the place; later ones change nothing.
  void take(const AddressFilters& filters, bool oneHouse, const AddressCells& cells);
  // After the last row: when none named it, the ids the filters chose name it.
  void byIDs(const AddressFilters& filters, const std::string& houseGuid);
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  std::vector<std::string> parts_;
  bool named_ = false;
};

}  // namespace vemora
