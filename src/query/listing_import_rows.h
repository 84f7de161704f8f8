#pragma once
// The rows of a 3.17/3.19 import listing, read whole before the first byte of the file goes
// out, so that a database error is a clean error answer. Only the cells of the layout (and,
// with coordinates, the parts of the geocoding query) are kept; which rows go into the file,
// and the file's name, are known once all are read. The database lease is held while reading
// and given back before anything is written.

#include <cstddef>
#include <expected>

#include "core/cancel.h"
#include "query/compact_rows.h"
#include "query/import_cells.h"
#include "query/listing_cells.h"
#include "query/listing_request.h"
#include "query/listing_sink.h"
#include "query/listing_source.h"

namespace vemora {

// What a listing keeps of a row: the four cells of both layouts, then (with coordinates) the
// seven parts of the geocoding query as the register writes them.
enum ImportKept : size_t {
  kCityCell, kStreetCell, kHouseCell, kApartmentsCell, kGeoCity, kGeoStreet, kGeoHouse,
  kGeoCityType, kGeoStreetType, kGeoAddNum1, kGeoAddNum2
};
inline constexpr size_t kImportCellCount = 4;
inline constexpr size_t kImportKeptCount = 11;

struct ImportRows {
  CompactRows kept;        // kImportCellCount or kImportKeptCount values per row, in file order
  ImportRowFilter filter;  // finished: which of them go into the file
  FilePlace place;
};

// The layouts a listing can be written in.
bool knownImportVersion(std::string_view version);

// Reads the rows `request` lists; an unknown version is refused after the statement ran (its
// errors come first).
std::expected<ImportRows, ListingFailure> readImportRows(const ImportListingRequest& request,
                                                         const ListingSource& source, const CancelToken& cancel);

}  // namespace vemora
