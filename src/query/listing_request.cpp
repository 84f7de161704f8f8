/*
 * Reads the query parameters of the address listings into plain request values, filling in
 * defaults and bringing the page into range before any SQL is built from it.
 */
#include "query/listing_request.h"

#include <algorithm>

#include "core/json_answer.h"
#include "core/text.h"
#include "geocode/geocode_dispatch.h"

namespace vemora {

namespace {

constexpr long long kDefaultLimit = 5000;

std::string param(const Request& r, std::string_view name) { return trimSpace(r.query(name)); }

std::optional<ListingPage> pageOf(const Request& r, long long maxPageSize) {
  // Either parameter alone makes a page: offset=100 without a limit asks for 5000 rows from 100,
  // or maxPageSize rows if that is less.
  if (param(r, "limit").empty() && param(r, "offset").empty()) return std::nullopt;
  long long limit = getIntParam(r, "limit", kDefaultLimit);
  long long offset = getIntParam(r, "offset", 0);
  // A negative LIMIT means no limit to SQLite, so 0 and below become 1.
  return ListingPage{.limit = limit <= 0 ? 1 : std::min(limit, maxPageSize), .offset = std::max(offset, 0LL)};
}

}  // namespace

AddressFilters parseAddressFilters(const Request& r) {
  // Filled by position: the order must be that of the fields, which are all strings, so a swap
  // would still compile.
  return {param(r, "region_code"), param(r, "city_object_id"), param(r, "street_level"), param(r, "street_object_id")};
}

ImportListingRequest parseImportListingRequest(const Request& r, long long maxPageSize) {
  ImportListingRequest request{.filters = parseAddressFilters(r),
                               .houseGuid = param(r, "house_object_guid"),
                               .version = param(r, "version"),
                               .page = pageOf(r, maxPageSize)};
  if (request.version.empty()) request.version = "3.17";
  // Without a street the wish for coordinates is dropped without an error, and the file has no
  // coordinate column.
  request.withCoordinates = parseBool(r.query("with_coordinates")) && !request.filters.street.empty();
  request.useSavedCoordinates = !parseBool(r.query("ignore_saved_coordinates"));
  return request;
}

}  // namespace vemora
