/*
 * Reads an import listing whole under one database lease. Each row is turned into address cells
 * that feed the row filter, the file's name and the compact store in the same pass. The lease
 * lives only inside readAll(), so the filter is finished and the name completed after the
 * connection has been given back.
 */
#include "query/listing_import_rows.h"

#include "query/listing_rows.h"
#include "query/listing_statements.h"

namespace vemora {

namespace {

// A page keeps only its rows in the database's sorter, and a settlement or street filter
// few; the index's order serves listings of a whole region.
const std::vector<uint32_t>* orderFor(const ImportListingRequest& request, const ListingSource& source) {
  bool wholeRegion = !request.page && request.filters.city.empty() && request.filters.street.empty() &&
                     request.houseGuid.empty();
  return wholeRegion ? source.indexOrder : nullptr;
}

// Filter and store receive the rows in step: the ordinal a writer counts while reading the store
// back is the one it asks the filter about, so a row added to one must be added to the other.
void keep(ImportRows& read, const ImportListingRequest& request, const AddressCells& cells, const ListingRows& row) {
  read.filter.add(cells.city, cells.street, cells.house, row.text(kHouseGUID));
  read.place.take(request.filters, !request.houseGuid.empty(), cells);
  read.kept.add(cells.city);
  read.kept.add(cells.street);
  read.kept.add(cells.house);
  read.kept.add(row.text(kApartments));
  if (request.withCoordinates) {
    // The values are stored without names, so this order must match ImportKept from kGeoCity on:
    // kCity lands at index 4, kAddNum2 at 10.
    for (AddressRead part : {kCity, kStreet, kHouse, kCityType, kStreetType, kAddNum1, kAddNum2}) {
      read.kept.add(row.text(part));
    }
  }
}

// Every row of the listing into `read`; nothing for an unknown version.
std::expected<void, ListingFailure> readAll(ImportRows& read, const ImportListingRequest& request,
                                            const ListingSource& source, const CancelToken& cancel) {
  auto lease = source.db.acquire(&cancel);
  if (!lease) return std::unexpected(ListingFailure{leaseFailureStatus(lease.error()), lease.error()});
  auto listing = ListingRows::open(**lease, importListingQuery(request), kAddressReadColumns,
                                   orderFor(request, source), &cancel);
  if (!listing) return std::unexpected(ListingFailure{500, listing.error()});
  bool known = knownImportVersion(request.version);
  std::shared_ptr<const ImportNames> names;
  for (;;) {
    auto more = listing->step();
    if (!more) return std::unexpected(ListingFailure{500, more.error()});
    if (!*more) return {};
    // The rows of an unknown version are still stepped through to the end, so a database error met
    // on the way is answered with 500 before readImportRows() answers 400.
    if (!known) continue;
    if (!names) {
      // Read only once there is a row: its statement shares the listing's connection.
      auto found = source.names(**lease);
      if (!found) return std::unexpected(ListingFailure{500, found.error()});
      names = *found;
    }
    keep(read, request, addressCellsOf(*names, *listing), *listing);
  }
}

}  // namespace

bool knownImportVersion(std::string_view version) { return version == "3.17" || version == "3.19"; }

std::expected<ImportRows, ListingFailure> readImportRows(const ImportListingRequest& request,
                                                         const ListingSource& source, const CancelToken& cancel) {
  // The width must equal the number of values keep() adds per row: 4 cells, or 4 + 7 = 11 with
  // coordinates.
  ImportRows read{.kept = CompactRows(request.withCoordinates ? kImportKeptCount : kImportCellCount),
                  .filter = {},
                  .place = {}};
  if (auto all = readAll(read, request, source, cancel); !all) return std::unexpected(all.error());
  if (!knownImportVersion(request.version)) return std::unexpected(ListingFailure{400, "Unsupported version"});
  // Which rows go into the file is settled only after the last one is in, so this comes before the
  // writer asks for kept() or keeps().
  read.filter.finish();
  read.place.byIDs(request.filters, request.houseGuid);
  return read;
}

}  // namespace vemora
