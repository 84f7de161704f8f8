#pragma once
// The builder of a RegionIndex, private to the index's own files. It reads the relations into
// provisional value ids, numbered in order of first sight (region_index_read.cpp), then
// renumbers every id so that id order is the values' ORDER BY order and lays the rows out for
// the searches (region_index_build.cpp).
// One builder per build, on the building thread only. It holds the index it fills, the
// connection and the cancellation by reference: RegionIndex::build makes it on its stack, so
// all three outlive it.
// Invariants while reading: `ids` and `values` map the provisional ids and the values onto
// each other (ids[values[k]] == k); every provisional id held in the rows is below
// values.size(); `listing` holds one entry per row of gar_data_addr in ascending rowid order,
// or nothing once the listing order is given up.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/region_index.h"

namespace vemora {

struct TupleHash {
  template <size_t N>
  size_t operator()(const std::array<uint32_t, N>& a) const {
    size_t h = 0;
    for (uint32_t v : a) h = h * 0x9E3779B97F4A7C15ULL + v;
    return h;
  }
};

struct RegionIndex::Builder {
  RegionIndex& ix;
  Connection& conn;
  const CancelToken& cancel;
  std::unordered_map<PackedValue, uint32_t> ids;
  std::vector<PackedValue> values;

  struct PendingHouse {
    uint64_t group;
    uint32_t numbers;
    uint32_t region;
    uint32_t payload;
  };
  std::vector<std::pair<uint32_t, StreetRow>> streets;  // (city, row), distinct, first-occurrence order
  std::vector<std::pair<int64_t, int64_t>> listing;      // (house_object_id, rowid) of gar_data_addr
  std::vector<PendingHouse> houses;
  std::unordered_map<std::array<uint32_t, 3>, uint32_t, TupleHash> numberIds;
  bool unmodelled = false;  // the build failed because the file holds what the index cannot model

  std::unexpected<std::string> refuse(std::string why) {
    unmodelled = true;
    return std::unexpected(std::move(why));
  }

  std::expected<void, std::string> run();

  // Reading (region_index_read.cpp).
  std::expected<void, std::string> refuseUtf16();
  std::expected<void, std::string> refusePeculiarTable(std::string_view table);
  std::expected<std::unordered_map<std::string, std::string>, std::string> declaredTypes(std::string_view table);
  std::expected<std::vector<Column>, std::string> columnsOf(std::string_view table,
                                                          const std::vector<std::string>& names);
  std::expected<Statement, std::string> scan(std::string_view table, const std::vector<Column>& columns);
  std::expected<uint32_t, std::string> intern(Statement& s, int col, const std::vector<Column>& columns,
                                              std::string_view table);
  // The ids of the values in the columns `which` of the current row.
  template <size_t N>
  std::expected<std::array<uint32_t, N>, std::string> internAll(Statement& s, const std::array<int, N>& which,
                                                               const std::vector<Column>& columns,
                                                               std::string_view table) {
    std::array<uint32_t, N> ids{};
    for (size_t i = 0; i < N; ++i) {
      auto id = intern(s, which[i], columns, table);
      if (!id) return std::unexpected(id.error());
      ids[i] = *id;
    }
    return ids;
  }
  std::expected<void, std::string> readCities();
  std::expected<void, std::string> readStreets();
  std::optional<std::string> listingNeedsOrder();
  void keepListingOrder(Statement& s, bool& keep);
  std::expected<void, std::string> readHouses();
  std::expected<void, std::string> appendPayload(Statement& s, const std::vector<Column>& columns,
                                                 std::string_view table);

  // Laying out (region_index_build.cpp).
  // Returns each provisional id's final id.
  std::vector<uint32_t> renumber();
  std::vector<uint32_t> renumberValues();
  void layOutCities(const std::vector<uint32_t>& rank);
  void layOutStreets(const std::vector<uint32_t>& rank);
  void layOutListing();
  std::expected<void, std::string> renumberHouses(const std::vector<uint32_t>& rank);
  // Returns each provisional numbers id's final one.
  std::vector<uint32_t> rankNumbers(const std::vector<uint32_t>& rank);
  // Returns each house region's slot in houseRegions_.
  std::expected<std::unordered_map<uint32_t, uint16_t>, std::string> renumberHouseRows(
      const std::vector<uint32_t>& rank, const std::vector<uint32_t>& numberRank);
  void layOutHouses(std::unordered_map<uint32_t, uint16_t>& regionSlot);
};

}  // namespace vemora
