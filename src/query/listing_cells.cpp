/*
 * Turns a listed row into its three address cells, and gathers the parts of the file's name from
 * the first row's cells or, when no row came, from the ids in the filters.
 */
#include "query/listing_cells.h"

namespace vemora {

AddressCells addressCellsOf(const ImportNames& names, const ListingRows& row) {
  return {names.cityCell(row.text(kCityID), row.text(kCityType), row.text(kCity)),
          names.streetCell(row.text(kStreetID), row.text(kStreetLevel), row.text(kStreetType), row.text(kStreet)),
          importHouseCell(row.text(kHouse), row.text(kAddNum1), row.text(kAddNum2))};
}

// The first call settles the name even when it adds no part, so byIDs() after it leaves a whole
// region's name empty.
void FilePlace::take(const AddressFilters& filters, bool oneHouse, const AddressCells& cells) {
  if (named_) return;
  named_ = true;
  parts_.clear();
  if (!filters.city.empty() || !filters.street.empty() || oneHouse) parts_.push_back(cells.city);
  // A street filter without a house gives two parts, city and street.
  if (!filters.street.empty() || oneHouse) parts_.push_back(cells.street.empty() ? "без улицы" : cells.street);
  if (oneHouse) parts_.push_back(cells.house);
}

void FilePlace::byIDs(const AddressFilters& filters, const std::string& houseGuid) {
  if (named_) return;
  if (!filters.city.empty()) parts_.push_back("нп " + filters.city);
  if (!filters.street.empty()) parts_.push_back("улица " + filters.street);
  if (!houseGuid.empty()) parts_.push_back("дом " + houseGuid);
}

}  // namespace vemora
