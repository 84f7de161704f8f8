// Building a RegionIndex: the relations read (region_index_read.cpp), every provisional id
// is renumbered to its value's rank in ORDER BY order and the rows are laid out in the order
// the searches give them (region_index_builder.h).

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/invariant.h"
#include "query/region_index_builder.h"

namespace vemora {

std::expected<void, std::string> RegionIndex::Builder::run() {
  if (auto done = refuseUtf16(); !done) return done;
  for (auto step : {&Builder::readCities, &Builder::readStreets, &Builder::readHouses}) {
    if (auto done = (this->*step)(); !done) return done;
  }
  auto rank = renumber();
  if (cancel.cancelled()) return std::unexpected(std::string("abandoned"));
  return renumberHouses(rank);
}

std::expected<std::unique_ptr<RegionIndex>, RegionIndex::BuildError> RegionIndex::build(Connection& conn,
                                                                                      const CancelToken& cancel) {
  std::unique_ptr<RegionIndex> ix(new RegionIndex());
  Builder builder{*ix, conn, cancel, {}, {}, {}, {}, {}, {}, false};
  if (auto done = builder.run(); !done) return std::unexpected(BuildError{done.error(), builder.unmodelled});
  ix->checkInvariants();
  return ix;
}

std::vector<uint32_t> RegionIndex::Builder::renumber() {
  auto rank = renumberValues();
  layOutCities(rank);
  layOutStreets(rank);
  layOutListing();
  return rank;
}

// Moves the values into the index in ORDER BY order; a provisional id's rank is its final id.
std::vector<uint32_t> RegionIndex::Builder::renumberValues() {
  VEMORA_INVARIANT(ids.size() == values.size());
  std::vector<uint32_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return compareValues(values[a], values[b]) < 0; });
  std::vector<uint32_t> rank(values.size());
  ix.values_.reserve(values.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    rank[order[i]] = i;
    ix.values_.push_back(std::move(values[order[i]]));
  }
  ids = {};
  values = {};
  return rank;
}

void RegionIndex::Builder::layOutCities(const std::vector<uint32_t>& rank) {
  for (auto& c : ix.cities_) c = {rank[c.region], rank[c.id], rank[c.type], rank[c.name]};
  std::stable_sort(ix.cities_.begin(), ix.cities_.end(), [](const CityRow& a, const CityRow& b) { return a.name < b.name; });
}

// One range of streets_ per city, each ordered by name and then by first occurrence.
void RegionIndex::Builder::layOutStreets(const std::vector<uint32_t>& rank) {
  for (auto& [city, st] : streets) {
    city = rank[city];
    st = {rank[st.region], rank[st.id], rank[st.type], rank[st.name]};
  }
  std::stable_sort(streets.begin(), streets.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.name < b.second.name;
  });
  for (size_t i = 0; i < streets.size(); ++i) {
    auto& range = ix.streetsOfCity_.try_emplace(streets[i].first, i, i).first->second;
    range.second = static_cast<uint32_t>(i + 1);
    ix.streets_.push_back(streets[i].second);
  }
  streets = {};
}

// The rowids by house_object_id; equal house ids keep the rowid order, the relation's stored order.
void RegionIndex::Builder::layOutListing() {
  std::sort(listing.begin(), listing.end());
  ix.listingOrder_.reserve(listing.size());
  for (const auto& [house, rowid] : listing) ix.listingOrder_.push_back(static_cast<uint32_t>(rowid));
  listing = {};
}

std::expected<void, std::string> RegionIndex::Builder::renumberHouses(const std::vector<uint32_t>& rank) {
  auto numberRank = rankNumbers(rank);
  auto regionSlot = renumberHouseRows(rank, numberRank);
  if (!regionSlot) return std::unexpected(regionSlot.error());
  // The payload offset grows with the stored order, so it breaks ties as that order does.
  std::sort(houses.begin(), houses.end(), [](const PendingHouse& a, const PendingHouse& b) {
    return std::tie(a.group, a.numbers, a.payload) < std::tie(b.group, b.numbers, b.payload);
  });
  layOutHouses(*regionSlot);
  return {};
}

// Fills numbers_ with the distinct (housenum, add 1, add 2) in order.
std::vector<uint32_t> RegionIndex::Builder::rankNumbers(const std::vector<uint32_t>& rank) {
  std::vector<std::array<uint32_t, 3>> numbers(numberIds.size());
  for (const auto& [tuple, id] : numberIds) numbers[id] = {rank[tuple[0]], rank[tuple[1]], rank[tuple[2]]};
  numberIds = {};
  std::vector<uint32_t> order(numbers.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return numbers[a] < numbers[b]; });
  std::vector<uint32_t> numberRank(numbers.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    numberRank[order[i]] = i;
    ix.numbers_.push_back(numbers[order[i]]);
  }
  return numberRank;
}

// Gives every house its final ids and its region a slot in houseRegions_ (at most 2^16 of them).
std::expected<std::unordered_map<uint32_t, uint16_t>, std::string> RegionIndex::Builder::renumberHouseRows(
    const std::vector<uint32_t>& rank, const std::vector<uint32_t>& numberRank) {
  std::unordered_map<uint32_t, uint16_t> regionSlot;
  for (auto& h : houses) {
    h.group = static_cast<uint64_t>(rank[h.group >> 32]) << 32 | rank[h.group & UINT32_MAX];
    h.numbers = numberRank[h.numbers];
    h.region = rank[h.region];
    if (!regionSlot.contains(h.region)) {
      if (ix.houseRegions_.size() > UINT16_MAX) return refuse("too many region codes");
      regionSlot.emplace(h.region, static_cast<uint16_t>(ix.houseRegions_.size()));
      ix.houseRegions_.push_back(h.region);
    }
  }
  return regionSlot;
}

// Moves the sorted houses into the index's arrays, one range per (city, street).
void RegionIndex::Builder::layOutHouses(std::unordered_map<uint32_t, uint16_t>& regionSlot) {
  ix.houseCount_ = static_cast<long long>(houses.size());
  ix.houseNumbers_.reserve(houses.size());
  ix.houseRegion_.reserve(houses.size());
  ix.housePayload_.reserve(houses.size());
  for (size_t i = 0; i < houses.size(); ++i) {
    const auto& h = houses[i];
    auto& range = ix.housesOfStreet_.try_emplace(h.group, i, i).first->second;
    range.second = static_cast<uint32_t>(i + 1);
    ix.houseNumbers_.push_back(h.numbers);
    ix.houseRegion_.push_back(regionSlot[h.region]);
    ix.housePayload_.push_back(h.payload);
  }
  houses = {};
  ix.payload_.shrink_to_fit();
}

}  // namespace vemora
