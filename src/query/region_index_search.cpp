// The searches of a built RegionIndex: each filter value looked up among the index's values,
// then one range of rows walked in the order the statement gives (region_index.h). Reads the
// index only, so any number of threads search at once.

#include <algorithm>

#include "query/capitalize.h"
#include "query/house_payload.h"
#include "query/region_index.h"
#include "query/sql_like.h"

namespace vemora {

namespace {

// Longer patterns make the database's LIKE fail with an error; such a search is left to it.
constexpr size_t kMaxLikePattern = 50000;
constexpr uint32_t kAnyRegion = UINT32_MAX - 1;
constexpr long long kNameSearchLimit = 200;

// The three name patterns of a search, or nullopt when one is too long for the database.
std::optional<std::array<std::string, 3>> patternsOf(std::string_view q) {
  auto p = likePatterns(q);
  for (const auto& one : p) {
    if (one.size() > kMaxLikePattern) return std::nullopt;
  }
  return p;
}

// Whether a value is LIKE any of the patterns; remembered per value id for one search. It
// reads the values and patterns it is given in place: both outlive the search that makes it.
class NameMatcher {
 public:
  NameMatcher(const std::vector<PackedValue>& values, const std::array<std::string, 3>& patterns)
      : values_(values), patterns_(patterns) {}
  bool operator()(uint32_t id) {
    auto [it, fresh] = memo_.try_emplace(id, false);
    if (fresh) it->second = evaluate(values_[id]);
    return it->second;
  }

 private:
  bool evaluate(const PackedValue& v) const {
    if (packedClass(v) == ValueClass::Null) return false;
    const char* text = v.c_str() + 1;
    return std::any_of(patterns_.begin(), patterns_.end(), [&](const std::string& p) { return sqlLike(p.c_str(), text); });
  }
  const std::vector<PackedValue>& values_;
  const std::array<std::string, 3>& patterns_;
  std::unordered_map<uint32_t, bool> memo_;
};

}  // namespace

std::optional<uint32_t> RegionIndex::lookup(const Column& column, std::string_view bound) const {
  auto key = equalityKey(column.affinity, bound);
  if (!key) return std::nullopt;
  auto it = std::lower_bound(values_.begin(), values_.end(), *key,
                             [](const PackedValue& a, const PackedValue& b) { return compareValues(a, b) < 0; });
  if (it == values_.end() || compareValues(*it, *key) != 0) return kNone;
  return static_cast<uint32_t>(it - values_.begin());
}

std::optional<uint32_t> RegionIndex::regionFilter(const Column& column, std::string_view region) const {
  if (region.empty()) return kAnyRegion;
  return lookup(column, region);
}

std::string_view RegionIndex::textOf(uint32_t id) const { return packedText(values_[id]); }

std::optional<std::vector<IndexRow>> RegionIndex::searchCity(std::string_view region, std::string_view name) const {
  auto regionId = regionFilter(cityRegionColumn_, region);
  auto patterns = patternsOf(name);
  if (!regionId || !patterns) return std::nullopt;
  std::vector<IndexRow> rows;
  if (*regionId == kNone) return rows;
  NameMatcher matches(values_, *patterns);
  for (const auto& c : cities_) {
    if ((*regionId != kAnyRegion && c.region != *regionId) || !matches(c.name)) continue;
    rows.push_back({std::string(textOf(c.region)), std::string(textOf(c.id)), std::string(textOf(c.type)),
                    std::string(textOf(c.name))});
    if (static_cast<long long>(rows.size()) == kNameSearchLimit) break;
  }
  return rows;
}

std::optional<std::vector<IndexRow>> RegionIndex::searchStreet(std::string_view region, std::string_view city,
                                                               std::string_view name) const {
  auto regionId = regionFilter(streetRegionColumn_, region);
  auto cityId = lookup(streetCityColumn_, city);
  auto patterns = patternsOf(name);
  if (!regionId || !cityId || !patterns) return std::nullopt;
  std::vector<IndexRow> rows;
  auto range = streetsOfCity_.find(*cityId);
  if (*regionId == kNone || range == streetsOfCity_.end()) return rows;
  NameMatcher matches(values_, *patterns);
  // DISTINCT over (id, type, name): equal rows share a name, so they stand together.
  std::vector<std::pair<uint32_t, uint32_t>> seenWithName;
  uint32_t currentName = kNone;
  for (uint32_t i = range->second.first; i < range->second.second; ++i) {
    const auto& st = streets_[i];
    if ((*regionId != kAnyRegion && st.region != *regionId) || !matches(st.name)) continue;
    if (st.name != currentName) {
      currentName = st.name;
      seenWithName.clear();
    }
    std::pair<uint32_t, uint32_t> key{st.id, st.type};
    if (std::find(seenWithName.begin(), seenWithName.end(), key) != seenWithName.end()) continue;
    seenWithName.push_back(key);
    rows.push_back({std::string(textOf(st.id)), std::string(textOf(st.type)), std::string(textOf(st.name))});
    if (static_cast<long long>(rows.size()) == kNameSearchLimit) break;
  }
  return rows;
}

std::optional<std::vector<IndexRow>> RegionIndex::searchHouse(std::string_view region, std::string_view city,
                                                              std::string_view street, std::string_view house,
                                                              long long limit) const {
  auto regionId = regionFilter(houseRegionColumn_, region);
  auto cityId = lookup(houseCityColumn_, city);
  auto streetId = lookup(houseStreetColumn_, street);
  std::optional<std::array<std::string, 3>> patterns;
  if (!house.empty() && !(patterns = patternsOf(house))) return std::nullopt;
  if (!regionId || !cityId || !streetId) return std::nullopt;
  std::vector<IndexRow> rows;
  if (*regionId == kNone || *cityId == kNone || *streetId == kNone) return rows;
  auto range = housesOfStreet_.find(static_cast<uint64_t>(*cityId) << 32 | *streetId);
  if (range == housesOfStreet_.end()) return rows;
  std::optional<NameMatcher> matches;
  if (patterns) matches.emplace(values_, *patterns);
  for (uint32_t i = range->second.first; i < range->second.second && static_cast<long long>(rows.size()) < limit;
       ++i) {
    if (*regionId != kAnyRegion && houseRegions_[houseRegion_[i]] != *regionId) continue;
    const auto& numbers = numbers_[houseNumbers_[i]];
    if (matches && !(*matches)(numbers[0])) continue;
    rows.push_back(houseRow(i));
  }
  return rows;
}

// A house's row: its id and GUID from the payload, then its numbers.
IndexRow RegionIndex::houseRow(uint32_t house) const {
  const auto& numbers = numbers_[houseNumbers_[house]];
  IndexRow row(5);
  size_t at = housePayload_[house];
  readHousePayload(payload_, at, row[0]);
  readHousePayload(payload_, at, row[1]);
  for (int k = 0; k < 3; ++k) row[2 + k] = textOf(numbers[k]);
  return row;
}

}  // namespace vemora
