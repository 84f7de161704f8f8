// Reading a region file into a RegionIndex::Builder: one pass over each relation, in stored
// order, refusing what the index cannot model (region_index_builder.h).

#include <unordered_set>

#include "core/invariant.h"
#include "query/house_payload.h"
#include "query/listing_rows.h"
#include "query/region_index_builder.h"
#include VEMORA_SQLITE_HEADER

namespace vemora {

namespace {

constexpr int kCancelCheckRows = 4096;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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

// Texts of a UTF-16 file compare as UTF-16 bytes, in another order than the index's.
std::expected<void, std::string> RegionIndex::Builder::refuseUtf16() {
  auto encoding = conn.prepare("PRAGMA encoding");
  if (!encoding) return std::unexpected(encoding.error());
  auto named = encoding->step();
  if (!named) return std::unexpected(named.error());
  if (*named && encoding->columnText(0) != "UTF-8") return refuse("the file's texts are " + encoding->columnText(0));
  return {};
}

// Refuses a relation that is not a plain table, or one whose values compare otherwise than
// the index compares them.
std::expected<void, std::string> RegionIndex::Builder::refusePeculiarTable(std::string_view table) {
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
  return {};
}

// The declared type of each column of `table`, by its name in lower case.
std::expected<std::unordered_map<std::string, std::string>, std::string> RegionIndex::Builder::declaredTypes(
    std::string_view table) {
  auto info = conn.prepare("SELECT name, type FROM pragma_table_xinfo(?)");
  if (!info) return std::unexpected(info.error());
  info->bindText(1, table);
  std::unordered_map<std::string, std::string> declared;
  for (;;) {
    auto more = info->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return declared;
    declared.emplace(lowerAscii(info->columnText(0)), info->columnText(1));
  }
}

std::expected<std::vector<RegionIndex::Column>, std::string> RegionIndex::Builder::columnsOf(
    std::string_view table, const std::vector<std::string>& names) {
  if (auto plain = refusePeculiarTable(table); !plain) return std::unexpected(plain.error());
  auto declared = declaredTypes(table);
  if (!declared) return std::unexpected(declared.error());
  std::vector<Column> columns;
  for (const auto& name : names) {
    auto it = declared->find(name);
    if (it == declared->end()) return std::unexpected("no column " + name + " in " + std::string(table));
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
  VEMORA_INVARIANT(it->second < values.size() && ids.size() == values.size());
  return it->second;
}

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
    if (auto kept = appendPayload(*s, *cols, table); !kept) return kept;
    std::array<uint32_t, 3> numbers{v[3], v[4], v[5]};
    auto [it, fresh] = numberIds.try_emplace(numbers, static_cast<uint32_t>(numberIds.size()));
    houses.push_back({static_cast<uint64_t>(v[1]) << 32 | v[2], it->second, v[0], offset});
    return {};
  });
}

// Appends the current house's id and GUID (columns 3 and 4) to the index's payload.
std::expected<void, std::string> RegionIndex::Builder::appendPayload(Statement& s, const std::vector<Column>& columns,
                                                                     std::string_view table) {
  for (int c : {3, 4}) {
    int type = s.columnType(c);
    if (type != SQLITE_NULL && type != SQLITE_INTEGER && type != SQLITE_TEXT) {
      return refuse(columns[c].name + " of " + std::string(table) + " holds a real number or a blob");
    }
    auto cls = type == SQLITE_NULL ? ValueClass::Null : (type == SQLITE_INTEGER ? ValueClass::Integer : ValueClass::Text);
    appendHousePayload(ix.payload_, cls, s.columnText(c));
  }
  return {};
}

}  // namespace vemora
