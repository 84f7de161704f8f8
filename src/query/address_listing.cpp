#include "query/address_listing.h"

#include <shared_mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/json_answer.h"
#include "core/json_writer.h"
#include "query/import_cells.h"
#include "query/listing_export.h"
#include "query/listing_import.h"
#include "query/listing_request.h"
#include "query/region_index_keeper.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

// A listing's CSV file as the answer. The head carries the file's name, how many rows it
// holds ("X-Row-Count": the page shows a long export's progress against it) and how many
// houses it leaves out and why ("X-Rows-Left-Out-Same-Address", "X-Rows-Left-Out-Incomplete"),
// and the open region file ("X-Region-Opened"). An error after the head is appended as a
// line of JSON.
class CsvResponse final : public CsvSink {
 public:
  CsvResponse(ResponseWriter& w, std::string regionOpened) : w_(w), regionOpened_(std::move(regionOpened)) {}

  void refuse(const ListingFailure& failure) override { writeError(w_, failure.status, failure.message); }

  void begin(const CsvHead& head) override {
    std::time_t now = std::time(nullptr);
    w_.setHeader("Content-Type", "text/csv; charset=utf-8");
    w_.setHeader("X-Row-Count", std::to_string(head.rows));
    w_.setHeader("X-Rows-Left-Out-Same-Address", std::to_string(head.sameAddress));
    w_.setHeader("X-Rows-Left-Out-Incomplete", std::to_string(head.incomplete));
    w_.setHeader("X-Region-Opened", regionOpened_);
    w_.setHeader("Content-Disposition",
                 downloadDisposition(importFileName(head.version, head.place, fmt::localtime(now))));
    w_.writeHeader(200);
  }

  bool write(std::string_view bytes) override { return w_.write(bytes); }
  bool flush() override { return w_.flush(); }

  // A head still held back goes out with the rest when the handler returns.
  bool end() override {
    bool ok = !w_.headSent() || w_.flush();
    return ok && !w_.clientGone();
  }

  void failAfterOutput(std::string_view message) override {
    w_.write(encodeJSON(Json{{"error", std::string(message)}}) + "\n");
  }

 private:
  ResponseWriter& w_;
  std::string regionOpened_;
};

// The rowids of the open region in listing order, when its index holds them.
const std::vector<uint32_t>* listingOrderOf(const RegionStore& store) {
  auto index = readyRegionIndex(store);
  // The keeper holds the index as long as the database stays open, which the store's lock ensures.
  return index ? index->listingOrder() : nullptr;
}

ListingSource listingSourceOf(const RegionStore& store) {
  return {.db = *store.db,
          .indexOrder = listingOrderOf(store),
          .names = [&store](Connection& conn) { return importNamesOf(store, conn); }};
}

}  // namespace

void handleGetAddr(const RegionStore& regions, const Geocoder& geocoder, long long maxPageSize, ResponseWriter& w,
                   Request& r) {
  std::shared_lock lock(regions.mu);
  if (!requireOpenDB(regions, w)) return;
  CsvResponse csv(w, regionOpenedTag(regions));
  writeImportListing(parseImportListingRequest(r, maxPageSize), listingSourceOf(regions), geocoder, csv, r.cancel);
}

void handleExportAddrCSV(const RegionStore& regions, ResponseWriter& w, Request& r) {
  std::shared_lock lock(regions.mu);
  if (!requireOpenDB(regions, w)) return;
  CsvResponse csv(w, regionOpenedTag(regions));
  writeSimpleExport(parseAddressFilters(r), listingSourceOf(regions), csv, r.cancel);
}

}  // namespace vemora
