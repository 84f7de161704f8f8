/*
 * Turns a search's inputs into a JSON array along one of two paths. One builds SQL text with a
 * matching list of bound values and steps through the statement; the other asks the in-memory
 * index for finished rows. Both write through the same JSON writer with the same column list, so
 * their answers agree only while the SELECT lists, the index's rows and that list share one order.
 */
#include "query/search_statements.h"

#include <algorithm>
#include <numeric>

#include "core/json_writer.h"
#include "query/capitalize.h"

namespace vemora {

namespace {

// Names stand in SELECT order, since rows are matched to them by position alone. The vectors are
// static, so the returned reference stays valid after the call.
const std::vector<std::string>& columnsOf(SearchKind kind) {
  static const std::vector<std::string> city{"region_code", "city_object_id", "city_type_name", "city_name"};
  static const std::vector<std::string> street{"street_object_id", "street_type_name", "street_name"};
  static const std::vector<std::string> house{"house_object_id", "house_object_guid", "housenum", "house_add_num_1",
                                              "house_add_num_2"};
  return kind == SearchKind::City ? city : (kind == SearchKind::Street ? street : house);
}

// Adds three values, one for each LIKE placeholder of a name condition.
void appendPatterns(std::vector<BindValue>& binds, std::string_view q) {
  for (auto& p : likePatterns(q)) binds.emplace_back(std::move(p));
}

}  // namespace

RowsJSON::RowsJSON(const std::vector<std::string>& columns) {
  keyOrder_.resize(columns.size());
  std::iota(keyOrder_.begin(), keyOrder_.end(), 0);
  // Sorts positions, not names, so rows can still arrive in SELECT order: the city columns give 3,
  // 1, 2, 0, which puts city_name first and region_code last.
  std::sort(keyOrder_.begin(), keyOrder_.end(), [&](int a, int b) { return columns[a] < columns[b]; });
  for (int i : keyOrder_) {
    std::string p;
    appendJSONString(p, columns[i]);
    p.push_back(':');
    keyPrefix_.push_back(std::move(p));
  }
}

void RowsJSON::add(const std::vector<std::string>& row) {
  // The body starts as "[", so a size above 1 means a row is already there and needs a comma.
  if (body_.size() > 1) body_.push_back(',');
  body_.push_back('{');
  for (size_t k = 0; k < keyOrder_.size(); ++k) {
    if (k > 0) body_.push_back(',');
    body_ += keyPrefix_[k];
    appendJSONString(body_, row[keyOrder_[k]]);
  }
  body_.push_back('}');
}

// Moves the text out, so call it once and add nothing afterwards. With no rows the result is "[]".
std::string RowsJSON::finish() {
  body_.push_back(']');
  return std::move(body_);
}

// Region is never required, and a house search may also leave out the number.
bool searchLacksRequired(const SearchInput& in) {
  switch (in.kind) {
    case SearchKind::City:
      return in.name.empty();
    case SearchKind::Street:
      return in.city.empty() || in.name.empty();
    case SearchKind::House:
      break;
  }
  return in.city.empty() || in.street.empty();
}

SearchStatement searchStatement(const SearchInput& in) {
  SearchStatement s;
  // Region is bound twice: the first placeholder tests for an empty value, which switches the
  // filter off, and the second compares.
  s.binds = {in.region, in.region};
  if (in.kind == SearchKind::City) {
    // The limit of 200 here and in the street search equals the index search's kNameSearchLimit;
    // change them together or the two paths differ.
    s.sql =
        "SELECT DISTINCT region_code, city_object_id, city_type_name, city_name "
        "FROM gar_data_city "
        "WHERE (? = '' OR region_code = ?) "
        "AND (city_name LIKE ? OR city_name LIKE ? OR city_name LIKE ?) "
        "ORDER BY city_name "
        "LIMIT 200";
    appendPatterns(s.binds, in.name);
  } else if (in.kind == SearchKind::Street) {
    s.sql =
        "SELECT DISTINCT street_object_id, street_type_name, street_name "
        "FROM gar_data_addr "
        "WHERE (? = '' OR region_code = ?) "
        "AND city_object_id = ? "
        "AND (street_name LIKE ? OR street_name LIKE ? OR street_name LIKE ?) "
        "AND street_level = '8' "
        "ORDER BY street_name "
        "LIMIT 200";
    s.binds.emplace_back(in.city);
    appendPatterns(s.binds, in.name);
  } else {
    s.sql =
        "SELECT house_object_id, house_object_guid, housenum, house_add_num_1, house_add_num_2 "
        "FROM gar_data_erp "
        "WHERE (? = '' OR region_code = ?) "
        "AND city_object_id = ? "
        "AND street_object_id = ? ";
    s.binds.emplace_back(in.city);
    s.binds.emplace_back(in.street);
    // Without a number both the condition and its three values are left out, keeping placeholders
    // and binds equal in count: five with the page size, eight otherwise.
    if (!in.name.empty()) {
      s.sql += "AND (housenum LIKE ? OR housenum LIKE ? OR housenum LIKE ?) ";
      appendPatterns(s.binds, in.name);
    }
    s.sql += "ORDER BY housenum, house_add_num_1, house_add_num_2 LIMIT ?";
    s.binds.emplace_back(in.pageSize);
  }
  return s;
}

std::expected<std::string, std::string> searchByStatement(Connection& conn, const SearchInput& in) {
  SearchStatement s = searchStatement(in);
  auto stmt = conn.prepare(s.sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < s.binds.size(); ++i) {
    // SQLite numbers parameters from 1.
    int index = static_cast<int>(i) + 1;
    if (const auto* text = std::get_if<std::string>(&s.binds[i])) {
      stmt->bindText(index, *text);
    } else {
      stmt->bindInt(index, std::get<long long>(s.binds[i]));
    }
  }
  const auto& columns = columnsOf(in.kind);
  RowsJSON json(columns);
  std::vector<std::string> row(columns.size());
  // If the third step fails, the two rows already added are still returned; only a failure of the
  // very first step becomes an error.
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more && first) return std::unexpected(more.error());
    if (!more || !*more) break;
    for (size_t c = 0; c < row.size(); ++c) row[c] = stmt->columnText(static_cast<int>(c));
    json.add(row);
  }
  return json.finish();
}

std::optional<std::string> searchByIndex(const RegionIndex& index, const SearchInput& in) {
  std::optional<std::vector<IndexRow>> rows;
  switch (in.kind) {
    case SearchKind::City:
      rows = index.searchCity(in.region, in.name);
      break;
    case SearchKind::Street:
      rows = index.searchStreet(in.region, in.city, in.name);
      break;
    case SearchKind::House:
      rows = index.searchHouse(in.region, in.city, in.street, in.name, in.pageSize);
      break;
  }
  // Null means the index can't answer, for instance because a pattern is too long; an empty row
  // list is a real answer and gives "[]".
  if (!rows) return std::nullopt;
  RowsJSON json(columnsOf(in.kind));
  for (const auto& row : *rows) json.add(row);
  return json.finish();
}

}  // namespace vemora
