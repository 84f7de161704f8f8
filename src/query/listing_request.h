#pragma once
// The requests of the address listings as the query subsystem takes them: the 3.17/3.19
// import listing (GET /api/get_addr) and the simple export (GET /api/export_addr_csv), read
// from the query parameters (every value trimmed). Plain values, no locking.

#include <optional>
#include <string>

#include "core/http_server.h"
#include "query/listing_query.h"

namespace vemora {

// The filters both listings share; an empty one lets every row through.
struct AddressFilters {
  std::string region;  // region_code
  std::string city;    // city_object_id
  std::string level;   // street_level
  std::string street;  // street_object_id
};

struct ImportListingRequest {
  AddressFilters filters;
  std::string houseGuid;            // house_object_guid; "" for every house
  std::string version;              // the layout asked for, "3.17" when none is
  std::optional<ListingPage> page;  // when a limit or an offset is given
  bool withCoordinates = false;     // asked for, and a street chosen
  bool useSavedCoordinates = true;  // geocoding answers kept from earlier runs count
};

AddressFilters parseAddressFilters(const Request& r);

// A page is "limit" rows (5000 when not a number; at least 1, at most `maxPageSize`) from
// "offset" (0 when not a number or negative).
ImportListingRequest parseImportListingRequest(const Request& r, long long maxPageSize);

}  // namespace vemora
