#include "query/region_index.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_set>

#include "query/capitalize.h"
#include "query/house_payload.h"
#include "query/listing_rows.h"
#include "query/sql_like.h"
#include VEMORA_SQLITE_HEADER

namespace vemora {

namespace {

// Longer patterns make the database's LIKE fail with an error; such a search is left to it.
constexpr size_t kMaxLikePattern = 50000;
constexpr uint32_t kAnyRegion = UINT32_MAX - 1;
constexpr long long kNameSearchLimit = 200;
constexpr int kCancelCheckRows = 4096;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The three name patterns of a search, or nullopt when one is too long for the database.
std::optional<std::array<std::string, 3>> patternsOf(std::string_view q) {
  auto p = likePatterns(q);
  for (const auto& one : p) {
    if (one.size() > kMaxLikePattern) return std::nullopt;
  }
  return p;
}

// Whether a value is LIKE any of the patterns; remembered per value id for one search.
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

struct TupleHash {
  template <size_t N>
  size_t operator()(const std::array<uint32_t, N>& a) const {
    size_t h = 0;
    for (uint32_t v : a) h = h * 0x9E3779B97F4A7C15ULL + v;
    return h;
  }
};

}  // namespace

// Reads the relations into provisional value ids (in order of first sight), then renumbers
// every id so that id order is the values' ORDER BY order, and sorts the rows for the searches.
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
  // Returns each provisional id's final id.
  std::vector<uint32_t> renumber();
  std::expected<void, std::string> renumberHouses(const std::vector<uint32_t>& rank);
};

std::expected<std::vector<RegionIndex::Column>, std::string> RegionIndex::Builder::columnsOf(
    std::string_view table, const std::vector<std::string>& names) {
  auto master = conn.prepare("SELECT type, COALESCE(sql, '') FROM sqlite_master WHERE name = ? COLLATE NOCASE");
  if (!master) return std::unexpected(master.error());
  master->bindText(1, table);
  auto found = master->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("no relation ") + std::string(table));
  std::string sql = lowerAscii(master->columnText(1));
  if (master->columnText(0) != "table" || sql.find("virtual") != std::string::npos) {
    return refuse(std::string(table) + " is not a plain table");
  }
  if (sql.find("collate") != std::string::npos) return refuse(std::string(table) + " declares a collation");
  // A STRICT table compares its ANY columns without converting the values, unlike the
  // affinities the index models.
  auto strict = conn.prepare("SELECT \"strict\" FROM pragma_table_list(?)");
  if (!strict) return std::unexpected(strict.error());
  strict->bindText(1, table);
  auto isStrict = strict->step();
  if (!isStrict) return std::unexpected(isStrict.error());
  if (*isStrict && strict->columnText(0) == "1") return refuse(std::string(table) + " is a STRICT table");

  auto info = conn.prepare("SELECT name, type FROM pragma_table_xinfo(?)");
  if (!info) return std::unexpected(info.error());
  info->bindText(1, table);
  std::unordered_map<std::string, std::string> declared;
  for (;;) {
    auto more = info->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    declared.emplace(lowerAscii(info->columnText(0)), info->columnText(1));
  }
  std::vector<Column> columns;
  for (const auto& name : names) {
    auto it = declared.find(name);
    if (it == declared.end()) return std::unexpected("no column " + name + " in " + std::string(table));
    columns.push_back({name, affinityOfDeclaredType(it->second)});
  }
  return columns;
}

std::expected<Statement, std::string> RegionIndex::Builder::scan(std::string_view table,
                                                                 const std::vector<Column>& columns) {
  // NOT INDEXED: the rows in stored order, never in the order of a covering index.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].name;
  sql += " FROM " + std::string(table) + " NOT INDEXED";
  return conn.prepare(sql);
}

std::expected<uint32_t, std::string> RegionIndex::Builder::intern(Statement& s, int col,
                                                                  const std::vector<Column>& columns,
                                                                  std::string_view table) {
  ValueClass cls;
  switch (s.columnType(col)) {
    case SQLITE_NULL:
      cls = ValueClass::Null;
      break;
    case SQLITE_INTEGER:
      cls = ValueClass::Integer;
      break;
    case SQLITE_TEXT:
      cls = ValueClass::Text;
      break;
    default:
      return refuse(columns[col].name + " of " + std::string(table) + " holds a real number or a blob");
  }
  PackedValue v = packValue(cls, s.columnText(col));
  auto [it, fresh] = ids.try_emplace(std::move(v), static_cast<uint32_t>(values.size()));
  if (fresh) values.push_back(it->first);
  return it->second;
}

namespace {

template <typename F>
std::expected<void, std::string> eachRow(Statement& s, const CancelToken& cancel, F&& onRow) {
  for (long long n = 0;; ++n) {
    if (n % kCancelCheckRows == 0 && cancel.cancelled()) return std::unexpected(std::string("abandoned"));
    auto more = s.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto done = onRow(); !done) return done;
  }
}

}  // namespace

std::expected<void, std::string> RegionIndex::Builder::readCities() {
  static const std::string table = "gar_data_city";
  auto cols = columnsOf(table, {"region_code", "city_object_id", "city_type_name", "city_name"});
  if (!cols) return std::unexpected(cols.error());
  ix.cityRegionColumn_ = (*cols)[0];
  auto s = scan(table, *cols);
  if (!s) return std::unexpected(s.error());
  std::unordered_set<std::array<uint32_t, 4>, TupleHash> seen;
  return eachRow(*s, cancel, [&]() -> std::expected<void, std::string> {
    auto row = internAll<4>(*s, {0, 1, 2, 3}, *cols, table);
    if (!row) return std::unexpected(row.error());
    if (seen.insert(*row).second) ix.cities_.push_back({(*row)[0], (*row)[1], (*row)[2], (*row)[3]});
    return {};
  });
}

std::expected<void, std::string> RegionIndex::Builder::readStreets() {
  static const std::string table = "gar_data_addr";
  auto cols = columnsOf(table, {"region_code", "city_object_id", "street_object_id", "street_type_name",
                                "street_name", "street_level"});
  if (!cols) return std::unexpected(cols.error());
  ix.streetRegionColumn_ = (*cols)[0];
  ix.streetCityColumn_ = (*cols)[1];
  // The statement's "street_level = '8'": the literal takes the column's affinity.
  PackedValue streetLevel = *equalityKey((*cols)[5].affinity, "8");
  auto rowid = listingNeedsOrder();
  bool keepListing = rowid.has_value();
  auto scanned = *cols;
  if (keepListing) {
    scanned.push_back({"house_object_id", Affinity::Blob});
    scanned.push_back({*rowid, Affinity::Integer});
  }
  auto s = scan(table, scanned);
  if (!s) return std::unexpected(s.error());
  std::unordered_set<std::array<uint32_t, 5>, TupleHash> seen;
  return eachRow(*s, cancel, [&]() -> std::expected<void, std::string> {
    auto ids = internAll<6>(*s, {0, 1, 2, 3, 4, 5}, *cols, table);
    if (!ids) return std::unexpected(ids.error());
    const auto& v = *ids;
    if (keepListing) keepListingOrder(*s, keepListing);
    if (values[v[5]] != streetLevel) return {};
    if (seen.insert({v[1], v[0], v[2], v[3], v[4]}).second) streets.push_back({v[1], {v[0], v[2], v[3], v[4]}});
    return {};
  });
}

// The name the rowid of gar_data_addr reads under, when listing it by house_object_id makes
// the database sort the whole relation and the rows can be read by rowid instead.
std::optional<std::string> RegionIndex::Builder::listingNeedsOrder() {
  auto plan = conn.prepare("EXPLAIN QUERY PLAN SELECT house_object_id FROM gar_data_addr ORDER BY house_object_id");
  if (!plan) return std::nullopt;
  bool sorts = false;
  for (auto more = plan->step(); more && *more; more = plan->step()) {
    sorts = sorts || plan->columnText(3).find("TEMP B-TREE") != std::string::npos;
  }
  if (!sorts) return std::nullopt;
  auto rowid = rowidName(conn, "gar_data_addr");
  return rowid ? *rowid : std::nullopt;
}

// Notes the row's house id and rowid (the last two columns); gives up the listing order
// for good at a house id that is not an integer or a rowid beyond 32 bits. The scan meets the
// rowids in ascending order, each once: anything else is not the rowid, and the order, which
// must name every row exactly once, is given up too.
void RegionIndex::Builder::keepListingOrder(Statement& s, bool& keep) {
  int n = s.columnCount();
  bool usable = s.columnType(n - 2) == SQLITE_INTEGER && s.columnType(n - 1) == SQLITE_INTEGER;
  long long rowid = usable ? std::stoll(s.columnText(n - 1)) : -1;
  if (!usable || rowid < 0 || rowid > UINT32_MAX || (!listing.empty() && rowid <= listing.back().second)) {
    keep = false;
    listing = {};
    return;
  }
  listing.emplace_back(std::stoll(s.columnText(n - 2)), rowid);
}

std::expected<void, std::string> RegionIndex::Builder::readHouses() {
  static const std::string table = "gar_data_erp";
  auto cols = columnsOf(table, {"region_code", "city_object_id", "street_object_id", "house_object_id",
                                "house_object_guid", "housenum", "house_add_num_1", "house_add_num_2"});
  if (!cols) return std::unexpected(cols.error());
  ix.houseRegionColumn_ = (*cols)[0];
  ix.houseCityColumn_ = (*cols)[1];
  ix.houseStreetColumn_ = (*cols)[2];
  auto s = scan(table, *cols);
  if (!s) return std::unexpected(s.error());
  return eachRow(*s, cancel, [&]() -> std::expected<void, std::string> {
    auto ids = internAll<6>(*s, {0, 1, 2, 5, 6, 7}, *cols, table);
    if (!ids) return std::unexpected(ids.error());
    const auto& v = *ids;
    if (ix.payload_.size() > UINT32_MAX - 4096) return refuse("too many houses");
    auto offset = static_cast<uint32_t>(ix.payload_.size());
    for (int c : {3, 4}) {
      int type = s->columnType(c);
      if (type != SQLITE_NULL && type != SQLITE_INTEGER && type != SQLITE_TEXT) {
        return refuse((*cols)[c].name + " of " + table + " holds a real number or a blob");
      }
      auto cls = type == SQLITE_NULL ? ValueClass::Null
                                     : (type == SQLITE_INTEGER ? ValueClass::Integer : ValueClass::Text);
      appendHousePayload(ix.payload_, cls, s->columnText(c));
    }
    std::array<uint32_t, 3> numbers{v[3], v[4], v[5]};
    auto [it, fresh] = numberIds.try_emplace(numbers, static_cast<uint32_t>(numberIds.size()));
    houses.push_back({static_cast<uint64_t>(v[1]) << 32 | v[2], it->second, v[0], offset});
    return {};
  });
}

std::vector<uint32_t> RegionIndex::Builder::renumber() {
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

  for (auto& c : ix.cities_) c = {rank[c.region], rank[c.id], rank[c.type], rank[c.name]};
  std::stable_sort(ix.cities_.begin(), ix.cities_.end(), [](const CityRow& a, const CityRow& b) { return a.name < b.name; });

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
  std::sort(listing.begin(), listing.end());
  ix.listingOrder_.reserve(listing.size());
  for (const auto& [house, rowid] : listing) ix.listingOrder_.push_back(static_cast<uint32_t>(rowid));
  listing = {};
  return rank;
}

std::expected<void, std::string> RegionIndex::Builder::renumberHouses(const std::vector<uint32_t>& rank) {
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
  // The payload offset grows with the stored order, so it breaks ties as that order does.
  std::sort(houses.begin(), houses.end(), [](const PendingHouse& a, const PendingHouse& b) {
    return std::tie(a.group, a.numbers, a.payload) < std::tie(b.group, b.numbers, b.payload);
  });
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
  return {};
}

std::expected<void, std::string> RegionIndex::Builder::run() {
  // Texts of a UTF-16 file compare as UTF-16 bytes, in another order than the index's.
  auto encoding = conn.prepare("PRAGMA encoding");
  if (!encoding) return std::unexpected(encoding.error());
  auto named = encoding->step();
  if (!named) return std::unexpected(named.error());
  if (*named && encoding->columnText(0) != "UTF-8") return refuse("the file's texts are " + encoding->columnText(0));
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
  return ix;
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
    IndexRow row(5);
    size_t at = housePayload_[i];
    readHousePayload(payload_, at, row[0]);
    readHousePayload(payload_, at, row[1]);
    for (int k = 0; k < 3; ++k) row[2 + k] = textOf(numbers[k]);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vemora
