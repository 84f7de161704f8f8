#include "query/listing_export.h"

#include <array>
#include <functional>

#include "core/platform.h"
#include "core/csv_writer.h"
#include "query/import_cells.h"
#include "query/listing_cells.h"
#include "query/listing_rows.h"
#include "query/listing_statements.h"

namespace vemora {

namespace {

// The page cache of the connection that serves an export in the index's order. The import
// listing keeps every row in memory before it answers, so it leaves the cache as it is; the
// export streams and spends this on reading (and decrypting) fewer pages twice.
constexpr size_t kExportCacheBytes = 24u << 20;

constexpr std::array<std::string_view, 4> kHeader = {"Населенный пункт", "Улица", "Здание", "Квартир"};

using OpenListing = std::function<std::expected<ListingRows, std::string>()>;

// The first reading: which rows go into the file, and its name.
std::expected<CsvHead, ListingFailure> headOf(ImportRowFilter& filter, const ImportNames& names,
                                              const AddressFilters& filters, const OpenListing& open) {
  FilePlace place;
  auto listing = open();
  if (!listing) return std::unexpected(ListingFailure{500, listing.error()});
  for (;;) {
    auto more = listing->step();
    if (!more) return std::unexpected(ListingFailure{500, more.error()});
    if (!*more) break;
    AddressCells cells = addressCellsOf(names, *listing);
    filter.add(cells.city, cells.street, cells.house, listing->text(kHouseGUID));
    place.take(filters, false, cells);
  }
  filter.finish();
  place.byIDs(filters, "");
  return CsvHead{.version = "",
                 .place = place.parts(),
                 .rows = filter.kept(),
                 .sameAddress = filter.sameAddress(),
                 .incomplete = filter.incomplete()};
}

// The second reading: the rows the filter keeps, into the file.
void streamExport(CsvSink& sink, const ImportNames& names, const AddressFilters& filters, const OpenListing& open) {
  ImportRowFilter filter;
  auto head = headOf(filter, names, filters, open);
  if (!head) return sink.refuse(head.error());
  auto listing = open();
  if (!listing) return sink.refuse({500, listing.error()});

  sink.begin(*head);
  std::string out;
  out.reserve(kCsvWriteChunk + 4096);
  out.append(kCsvBOM);
  appendCsvRecord(out, kHeader);
  for (size_t ordinal = 0;; ++ordinal) {
    auto more = listing->step();
    if (!more) return failCsv(sink, out, more.error());
    if (!*more) break;
    if (!filter.keeps(ordinal)) continue;
    AddressCells cells = addressCellsOf(names, *listing);
    std::array<std::string_view, 4> record = {cells.city, cells.street, cells.house, listing->text(kApartments)};
    appendCsvRecord(out, record);
    writeIfFull(sink, out);
  }
  finishCsv(sink, out);
}

}  // namespace

void writeSimpleExport(const AddressFilters& filters, const ListingSource& source, CsvSink& sink,
                       const CancelToken& cancel) {
  const std::vector<uint32_t>* order = filters.city.empty() && filters.street.empty() ? source.indexOrder : nullptr;
  {
    auto lease = source.db.acquire(&cancel);
    if (!lease) return sink.refuse({leaseFailureStatus(lease.error()), lease.error()});
    auto names = source.names(**lease);
    if (!names) return sink.refuse({500, names.error()});
    ListingQuery query = simpleExportQuery(filters);
    streamExport(sink, **names, filters, [&]() {
      return ListingRows::open(**lease, query, kAddressReadColumns, order, &cancel, {.cacheBytes = kExportCacheBytes});
    });
  }
  // The larger page cache has gone back to its size: its memory goes back to the system.
  if (order) releaseFreeHeapToOS();
}

}  // namespace vemora
