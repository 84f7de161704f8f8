// What a built RegionIndex holds: its size and the check of its invariants (region_index.h).

#include "query/region_index.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "core/invariant.h"

namespace vemora {

namespace {

// Whether no two of `items` are equal.
template <typename T>
bool allDistinct(std::vector<T> items) {
  std::sort(items.begin(), items.end());
  return std::adjacent_find(items.begin(), items.end()) == items.end();
}

// Whether each item comes before the next by `before`.
bool inOrder(const auto& items, auto before) {
  return std::adjacent_find(items.begin(), items.end(), [&](const auto& a, const auto& b) { return !before(a, b); }) ==
         items.end();
}

// Whether the ranges (first, end) of a map are non-empty, disjoint and cover [0, size).
bool rangesCover(const auto& ranges, size_t size) {
  std::vector<std::pair<uint32_t, uint32_t>> sorted;
  for (const auto& [key, range] : ranges) sorted.push_back(range);
  std::sort(sorted.begin(), sorted.end());
  size_t next = 0;
  for (auto [first, end] : sorted) {
    if (first != next || end <= first) return false;
    next = end;
  }
  return next == size;
}

// Whether `before(i, i + 1)` holds for the neighbours in every range of a map.
bool rangesInOrder(const auto& ranges, auto before) {
  return std::ranges::all_of(ranges, [&](const auto& entry) {
    for (uint32_t i = entry.second.first; i + 1 < entry.second.second; ++i) {
      if (!before(i, i + 1)) return false;
    }
    return true;
  });
}

// The rows of each range as (key, row fields), for telling whether any two are equal.
std::vector<std::array<uint32_t, 5>> keyedStreets(const auto& ranges, const auto& streets) {
  std::vector<std::array<uint32_t, 5>> keyed;
  for (const auto& [city, range] : ranges) {
    for (uint32_t i = range.first; i < range.second; ++i) {
      const auto& st = streets[i];
      keyed.push_back({city, st.region, st.id, st.type, st.name});
    }
  }
  return keyed;
}

std::vector<std::array<uint32_t, 4>> cityTuples(const auto& cities) {
  std::vector<std::array<uint32_t, 4>> tuples;
  for (const auto& c : cities) tuples.push_back({c.region, c.id, c.type, c.name});
  return tuples;
}

// Whether every value id a row holds is below `count`.
bool idsBelow(size_t count, const auto& rows) {
  return std::ranges::all_of(rows, [&](const auto& r) { return std::max({r.region, r.id, r.type, r.name}) < count; });
}

bool keysBelow(size_t count, const auto& streetsOfCity, const auto& housesOfStreet) {
  return std::ranges::all_of(streetsOfCity, [&](const auto& e) { return e.first < count; }) &&
         std::ranges::all_of(housesOfStreet,
                             [&](const auto& e) { return (e.first >> 32) < count && (e.first & UINT32_MAX) < count; });
}

bool numbersBelow(size_t count, const auto& numbers) {
  return std::ranges::all_of(numbers, [&](const auto& n) { return std::max({n[0], n[1], n[2]}) < count; });
}

bool eachBelow(size_t count, const auto& items) {
  return std::ranges::all_of(items, [&](auto item) { return item < count; });
}

}  // namespace

void RegionIndex::checkInvariants() const {
  [[maybe_unused]] size_t valueCount = values_.size();
  VEMORA_INVARIANT(inOrder(values_, [](const auto& a, const auto& b) { return compareValues(a, b) < 0; }));
  VEMORA_INVARIANT(idsBelow(valueCount, cities_) && idsBelow(valueCount, streets_));
  VEMORA_INVARIANT(keysBelow(valueCount, streetsOfCity_, housesOfStreet_));
  VEMORA_INVARIANT(numbersBelow(valueCount, numbers_) && eachBelow(valueCount, houseRegions_));

  VEMORA_INVARIANT(std::ranges::is_sorted(cities_, {}, &CityRow::name) && allDistinct(cityTuples(cities_)));
  VEMORA_INVARIANT(rangesCover(streetsOfCity_, streets_.size()));
  VEMORA_INVARIANT(rangesInOrder(streetsOfCity_, [&](uint32_t a, uint32_t b) { return streets_[a].name <= streets_[b].name; }));
  VEMORA_INVARIANT(allDistinct(keyedStreets(streetsOfCity_, streets_)));

  [[maybe_unused]] auto houses = static_cast<size_t>(houseCount_);
  VEMORA_INVARIANT(houseNumbers_.size() == houses && houseRegion_.size() == houses && housePayload_.size() == houses);
  VEMORA_INVARIANT(inOrder(numbers_, std::less<>()) && allDistinct(houseRegions_));
  VEMORA_INVARIANT(eachBelow(numbers_.size(), houseNumbers_) && eachBelow(houseRegions_.size(), houseRegion_));
  VEMORA_INVARIANT(eachBelow(payload_.size(), housePayload_));
  VEMORA_INVARIANT(rangesCover(housesOfStreet_, houses));
  VEMORA_INVARIANT(rangesInOrder(housesOfStreet_, [&](uint32_t a, uint32_t b) {
    return std::pair(houseNumbers_[a], housePayload_[a]) < std::pair(houseNumbers_[b], housePayload_[b]);
  }));

  VEMORA_INVARIANT(allDistinct(listingOrder_));
}

size_t RegionIndex::memoryBytes() const {
  size_t n = sizeof(*this);
  for (const auto& v : values_) n += sizeof(v) + (v.capacity() > 15 ? v.capacity() + 1 : 0);
  n += cities_.capacity() * sizeof(CityRow) + streets_.capacity() * sizeof(StreetRow);
  // A hash map node holds its key, value and next pointer; the buckets one pointer each.
  n += streetsOfCity_.size() * (sizeof(void*) + 16) + streetsOfCity_.bucket_count() * sizeof(void*);
  n += housesOfStreet_.size() * (sizeof(void*) + 24) + housesOfStreet_.bucket_count() * sizeof(void*);
  n += numbers_.capacity() * sizeof(numbers_[0]) + houseNumbers_.capacity() * sizeof(uint32_t);
  n += houseRegions_.capacity() * sizeof(uint32_t) + houseRegion_.capacity() * sizeof(uint16_t);
  n += housePayload_.capacity() * sizeof(uint32_t) + payload_.capacity();
  n += listingOrder_.capacity() * sizeof(uint32_t);
  return n;
}

}  // namespace vemora
