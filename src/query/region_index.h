#pragma once
// vemora's own read-only index of one region file, held in memory: what the settlement,
// street and house searches need, read in one pass over each relation. Its answers are the
// rows the searches' statements give, in the same order, for every input:
// - LIKE, equality, DISTINCT and ORDER BY follow the database's rules (sql_like.h,
//   sql_value.h); a NULL reads as "", an integer as its decimal text;
// - rows that tie in ORDER BY come in the relation's stored order (for DISTINCT, the order
//   of each row's first occurrence), the order in which the statements meet them when they
//   scan the relation or an index whose equal keys keep that order. Where the statement
//   reads them through an index that orders equal keys otherwise (a DESC index, an index
//   with further columns), its ties come in that order instead, and a limit that cuts such
//   a run of ties may keep other rows of it: both are orders the database may give.
// A region it cannot model exactly (a view, a declared collation, a STRICT table, texts in
// UTF-16, a real or blob value in a column the searches read) gets no index: `build` fails
// with the reason. A search whose input only the database can judge answers nullopt, and
// the caller runs the statement.
// Immutable once built; any number of threads may search it at once.
// Built in region_index_read.cpp and region_index_build.cpp (RegionIndex::Builder,
// region_index_builder.h), searched in region_index_search.cpp.
//
// Invariants, established by `build` and checked once at its end (checkInvariants):
// - values_ is strictly increasing in ORDER BY order (compareValues): a value's id is its
//   rank, and every id the index holds is below values_.size();
// - cities_ holds distinct rows ordered by name;
// - streetsOfCity_'s ranges are non-empty, disjoint and cover streets_; each range holds
//   distinct rows ordered by name;
// - numbers_ is strictly increasing; houseNumbers_, houseRegion_ and housePayload_ hold one
//   entry per house (houseCount_), each within numbers_, houseRegions_ and payload_;
//   houseRegions_ holds distinct values;
// - housesOfStreet_'s ranges are non-empty, disjoint and cover the houses; each range is
//   ordered by numbers and then by payload offset, which grows with the stored order;
// - listingOrder_ is empty or a permutation of gar_data_addr's rowids: each one exactly once.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/sqlite.h"
#include "query/sql_value.h"

namespace vemora {

// One answer row: the statement's columns in SELECT order, as text.
using IndexRow = std::vector<std::string>;

class RegionIndex {
 public:
  struct BuildError {
    std::string text;
    // The file holds what the index cannot model (else the database failed, or the build
    // was abandoned: the searches' statements meet the same failure and report it).
    bool unmodelled = false;
  };
  // Reads the three relations through `conn`; stops with an error once `cancel` fires.
  static std::expected<std::unique_ptr<RegionIndex>, BuildError> build(Connection& conn, const CancelToken& cancel);

  // The statements' inputs after trimming: region "" means any region.
  std::optional<std::vector<IndexRow>> searchCity(std::string_view region, std::string_view name) const;
  std::optional<std::vector<IndexRow>> searchStreet(std::string_view region, std::string_view city,
                                                    std::string_view name) const;
  // `house` "" lists every house of the street; at most `limit` rows.
  std::optional<std::vector<IndexRow>> searchHouse(std::string_view region, std::string_view city,
                                                   std::string_view street, std::string_view house,
                                                   long long limit) const;

  // The rowids of gar_data_addr in house_object_id order, kept only when the file has no key
  // or index that gives that order (its listings would sort the whole relation) and every
  // house_object_id is an integer; else null. The vector is the index's own: valid while the
  // index lives.
  const std::vector<uint32_t>* listingOrder() const { return listingOrder_.empty() ? nullptr : &listingOrder_; }

  long long houses() const { return houseCount_; }
  // Bytes held by the index.
  size_t memoryBytes() const;

  struct Builder;

 private:
  friend struct Builder;
  RegionIndex() = default;

  // Where a filter value is found: kNone when no stored value equals it.
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Column {
    std::string name;
    Affinity affinity = Affinity::Blob;
  };
  // nullopt: only the database can tell; kNone: matches no row.
  std::optional<uint32_t> lookup(const Column& column, std::string_view bound) const;
  std::optional<uint32_t> regionFilter(const Column& column, std::string_view region) const;
  std::string_view textOf(uint32_t id) const;
  IndexRow houseRow(uint32_t house) const;
  // Aborts at a broken invariant (above) in the builds that check them (core/invariant.h).
  // A pass or a sort over all the index holds: called once, at the end of the build.
  void checkInvariants() const;

  // Every distinct value the searches read, in ORDER BY order: a smaller id sorts first.
  std::vector<PackedValue> values_;

  struct CityRow {
    uint32_t region, id, type, name;
  };
  struct StreetRow {
    uint32_t region, id, type, name;
  };
  // Distinct rows, ordered by name and then by first occurrence.
  Column cityRegionColumn_;
  std::vector<CityRow> cities_;
  Column streetRegionColumn_, streetCityColumn_;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> streetsOfCity_;  // city id -> range
  std::vector<StreetRow> streets_;

  // Houses grouped by (city, street), each group ordered by (housenum, house_add_num_1,
  // house_add_num_2) and then stored order. A house's id and GUID are packed in `payload_`.
  Column houseRegionColumn_, houseCityColumn_, houseStreetColumn_;
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> housesOfStreet_;  // (city<<32|street) -> range
  std::vector<std::array<uint32_t, 3>> numbers_;  // distinct (housenum, add 1, add 2), in order
  std::vector<uint32_t> houseNumbers_;            // index into numbers_
  std::vector<uint32_t> houseRegions_;            // the distinct region values of the houses
  std::vector<uint16_t> houseRegion_;             // index into houseRegions_
  std::vector<uint32_t> housePayload_;            // offset into payload_
  std::string payload_;
  long long houseCount_ = 0;
  std::vector<uint32_t> listingOrder_;
};

}  // namespace vemora
