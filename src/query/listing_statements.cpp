/*
 * Builds the two listing queries as plain descriptions, without running them. Both read the same
 * table in the same order and start from the same shared filters; they differ in their columns, in
 * the house filter and in paging.
 */
#include "query/listing_statements.h"

#include <array>
#include <string_view>

#include "query/listing_cells.h"

namespace vemora {

namespace {

constexpr std::string_view kTable = "gar_data_addr";
constexpr std::string_view kOrder = "house_object_id";

// The size must match the list: a surplus name fails to compile, but a missing one leaves an empty
// name at the end.
constexpr std::array<std::string_view, 24> kImportListingColumns = {
    "post_index",        "region_code",           "city_object_id",     "city_object_guid",
    "city_type_name",    "city_name",             "city_level_name",    "street_object_id",
    "street_object_guid", "street_type_name",     "street_name",        "street_level",
    "street_level_name", "house_object_id",       "house_object_guid",  "house_type_name",
    "house_type_short_name", "housenum",          "house_add_num_1",    "house_add_num_2",
    "house_active",      "apartment_type_short_name", "apartment_number", "apartment_count"};

std::vector<ListingFilter> sharedFilters(const AddressFilters& filters) {
  return {{"region_code", filters.region},
          {"city_object_id", filters.city},
          {"street_level", filters.level},
          {"street_object_id", filters.street}};
}

}  // namespace

ListingQuery importListingQuery(const ImportListingRequest& request) {
  std::vector<ListingFilter> filters = sharedFilters(request.filters);
  // Appended after the four shared filters, so this query carries five.
  filters.push_back({"house_object_guid", request.houseGuid});
  return {.table = kTable, .columns = kImportListingColumns, .filters = std::move(filters), .orderBy = kOrder,
          .page = request.page};
}

ListingQuery simpleExportQuery(const AddressFilters& filters) {
  // The page stays nullopt, since the caller passes only filters.
  return {.table = kTable, .columns = kAddressReadColumns, .filters = sharedFilters(filters), .orderBy = kOrder,
          .page = std::nullopt};
}

}  // namespace vemora
