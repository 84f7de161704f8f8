#pragma once
// Random region files and random searches for comparing the in-memory region index with
// the searches' statements, shared by the unit test and the fuzz target. `pick(n)` gives a
// number below n: from a seeded generator in the test, from the input bytes when fuzzing.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include VEMORA_SQLITE_HEADER

#include "core/sqlite.h"
#include "query/region_index.h"
#include "query/search_statements.h"

namespace vemora::differential {

using Pick = std::function<uint32_t(uint32_t)>;

// The declared types and keys of the relations. Typed is what the region generator writes;
// Indexed adds its keys and indexes; Untyped declares no type, so integers and texts mix in
// one column; Swapped stores region codes as integers and street levels as text. DescIndexed
// and WideIndexed give the searches indexes whose equal keys come in another order than the
// stored one (descending, or by a further column), so the statements' ties may too.
enum class Shape { Typed, Indexed, Untyped, Swapped, DescIndexed, WideIndexed };

inline const char* const kNames[] = {
    "Ленина", "ленина", "ЛЕНИНА", "Лесная", "Ёлочная", "ёлкино", "Ивановка", "ИвАновка", "Mira", "mira", "MIRA",
    "Ab_c", "a%b", "50%", "", " Набережная", "Straße", "İzmir", "\xff\xfe", "ул_1", "Мира;2", "Z", "z"};
inline const char* const kHouseNumbers[] = {"1", "1А", "1а", "10", "2", "2/1", "12", "1б", "", " 1", "01", "1a", "1A"};
inline const char* const kFragments[] = {"л", "Л", "ле", "ЛЕ", "ё", "Ё", "Ел", "ив", "mi", "MI", "a", "_", "%", "%_", "__",
                                         "1", "а", "А", "б", "/", "ра", "ß", "i", "İ", "\xff", "_а", "z", ";",
                                         "b%", "2", "0", "нина", "ая", "ая%", "x"};
inline const char* const kRegions[] = {"", "50", "01", "1", "050", "+50", "5e1", "x", "77", "5"};
inline const char* const kIds[] = {"1", "2", "3", "4", "5", "6", "7", "8", "01", "+3", "99", "abc", "3.0", "2 "};

struct Value {
  enum Kind { Null, Integer, Text } kind = Null;
  long long i = 0;
  std::string text;
};

inline Value pickValue(const Pick& pick, const std::vector<std::string>& texts, bool integersToo, bool nullsToo) {
  uint32_t r = pick(10);
  if (nullsToo && r == 0) return {};
  if (integersToo && r < 3) return {Value::Integer, static_cast<long long>(pick(9)), {}};
  return {Value::Text, 0, texts[pick(static_cast<uint32_t>(texts.size()))]};
}

inline void bindValue(sqlite3_stmt* st, int index, const Value& v) {
  if (v.kind == Value::Null) {
    sqlite3_bind_null(st, index);
  } else if (v.kind == Value::Integer) {
    sqlite3_bind_int64(st, index, v.i);
  } else {
    sqlite3_bind_text(st, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
  }
}

inline std::string schemaOf(Shape shape) {
  auto t = [&](const char* type) { return std::string(shape == Shape::Untyped ? "" : type); };
  std::string region = shape == Shape::Swapped ? "INTEGER" : t("TEXT");
  std::string level = shape == Shape::Swapped ? "TEXT" : t("INTEGER");
  std::string key = shape == Shape::Indexed ? "INTEGER PRIMARY KEY" : t("INTEGER");
  std::string s =
      "CREATE TABLE gar_data_city(region_code " + region + ", city_object_id " + t("INTEGER") + ", city_type_name " +
      t("TEXT") + ", city_name " + t("TEXT") + ");" + "CREATE TABLE gar_data_addr(region_code " + region +
      ", city_object_id " + t("INTEGER") + ", street_object_id " + t("INTEGER") + ", street_type_name " + t("TEXT") +
      ", street_name " + t("TEXT") + ", street_level " + level + ", house_object_id " + key + ");" +
      "CREATE TABLE gar_data_erp(region_code " + region + ", city_object_id " + t("INTEGER") +
      ", street_object_id " + t("INTEGER") + ", house_object_id " + key + ", house_object_guid " + t("TEXT") +
      ", housenum " + t("TEXT") + ", house_add_num_1 " + t("TEXT") + ", house_add_num_2 " + t("TEXT") + ");";
  if (shape == Shape::Indexed) {
    s += "CREATE INDEX ix_city_name ON gar_data_city(city_name);"
         "CREATE INDEX ix_addr ON gar_data_addr(city_object_id, street_level, street_name);"
         "CREATE INDEX ix_erp ON gar_data_erp(street_object_id, housenum, house_add_num_1, house_add_num_2);";
  } else if (shape == Shape::DescIndexed) {
    s += "CREATE INDEX ix_city_name ON gar_data_city(city_name DESC);"
         "CREATE INDEX ix_addr ON gar_data_addr(city_object_id, street_name DESC);"
         "CREATE INDEX ix_erp ON gar_data_erp(city_object_id, street_object_id, housenum DESC, "
         "house_add_num_1 DESC, house_add_num_2 DESC);";
  } else if (shape == Shape::WideIndexed) {
    s += "CREATE INDEX ix_city_name ON gar_data_city(city_name, city_type_name DESC);"
         "CREATE INDEX ix_addr ON gar_data_addr(city_object_id, street_name, street_type_name DESC);"
         "CREATE INDEX ix_erp ON gar_data_erp(city_object_id, street_object_id, housenum, house_add_num_1, "
         "house_add_num_2, house_object_guid DESC);";
  }
  return s;
}

inline void insertRows(sqlite3* db, const char* sql, int rows, const std::function<void(sqlite3_stmt*, int)>& bind) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  for (int n = 0; n < rows; ++n) {
    bind(st, n);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  sqlite3_finalize(st);
}

// A small region of a few settlements, streets and some hundred houses, rows in random order,
// with repeated rows, NULLs, and names that need the exact LIKE and ordering rules.
inline void writeRandomRegion(const std::string& path, Shape shape, const Pick& pick) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, ("BEGIN;" + schemaOf(shape)).c_str(), nullptr, nullptr, nullptr);
  bool mixed = shape == Shape::Untyped;
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  std::vector<std::string> numbers(std::begin(kHouseNumbers), std::end(kHouseNumbers));
  std::vector<std::string> regions{"50", "01", "5"};
  std::vector<std::string> ids{"1", "2", "3", "4", "5", "6", "7", "8"};
  std::vector<std::string> types{"ул", "пер", "д", "с", ""};
  std::vector<std::string> levels{"8", "7", "08"};
  auto value = [&](const std::vector<std::string>& texts, bool nulls) { return pickValue(pick, texts, mixed, nulls); };
  auto id = [&] { return mixed ? value(ids, true) : Value{Value::Integer, pick(9), {}}; };
  insertRows(db, "INSERT INTO gar_data_city VALUES (?, ?, ?, ?)", 40, [&](sqlite3_stmt* st, int) {
    bindValue(st, 1, value(regions, true));
    bindValue(st, 2, id());
    bindValue(st, 3, value(types, true));
    bindValue(st, 4, value(names, true));
  });
  insertRows(db, "INSERT INTO gar_data_addr VALUES (?, ?, ?, ?, ?, ?, ?)", 300, [&](sqlite3_stmt* st, int n) {
    bindValue(st, 1, value(regions, true));
    bindValue(st, 2, id());
    bindValue(st, 3, id());
    bindValue(st, 4, value(types, true));
    bindValue(st, 5, value(names, true));
    bindValue(st, 6, pick(4) ? Value{Value::Integer, 8, {}} : value(levels, true));
    bindValue(st, 7, Value{Value::Integer, 1000 + 7 * n, {}});
  });
  insertRows(db, "INSERT INTO gar_data_erp VALUES (?, ?, ?, ?, ?, ?, ?, ?)", 400, [&](sqlite3_stmt* st, int n) {
    bindValue(st, 1, value(regions, true));
    bindValue(st, 2, id());
    bindValue(st, 3, id());
    bindValue(st, 4, pick(8) || shape == Shape::Indexed ? Value{Value::Integer, 5000 - 3 * n, {}}
                                                         : Value{Value::Text, 0, "h" + std::to_string(n)});
    bindValue(st, 5, pick(6) ? Value{Value::Text, 0, "0a1b2c3d-0000-4000-8000-00000000" + std::to_string(1000 + n)}
                             : value({"X-GUID", "", "0A1B2C3D-0000-4000-8000-000000000001"}, true));
    bindValue(st, 6, value(numbers, true));
    bindValue(st, 7, value({"1", "2", ""}, true));
    bindValue(st, 8, value({"1", "2"}, true));
  });
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

inline std::string pickFrom(const Pick& pick, const char* const* list, size_t n) { return list[pick(static_cast<uint32_t>(n))]; }

// A fragment of one to three pieces, each case-changed or not.
inline std::string pickFragment(const Pick& pick) {
  std::string s;
  uint32_t pieces = 1 + pick(2);
  for (uint32_t i = 0; i < pieces; ++i) s += pickFrom(pick, kFragments, std::size(kFragments));
  return s;
}

inline SearchInput pickSearch(const Pick& pick) {
  SearchInput in;
  in.kind = static_cast<SearchKind>(pick(3));
  in.region = pick(2) ? "" : pickFrom(pick, kRegions, std::size(kRegions));
  in.city = pickFrom(pick, kIds, std::size(kIds));
  in.street = pickFrom(pick, kIds, std::size(kIds));
  in.name = pick(8) ? pickFragment(pick) : "";
  const long long sizes[] = {1, 2, 3, 7, 1000, 5000};
  in.pageSize = sizes[pick(6)];
  return in;
}

// Empty when the index gives the statement's bytes (or leaves the search to it); else both answers.
inline std::string compareAnswers(Connection& conn, const RegionIndex& index, const SearchInput& in) {
  auto byIndex = searchByIndex(index, in);
  if (!byIndex) return {};
  auto byStatement = searchByStatement(conn, in);
  if (!byStatement) return "statement failed: " + byStatement.error();
  if (*byIndex == *byStatement) return {};
  return "kind " + std::to_string(static_cast<int>(in.kind)) + " region '" + in.region + "' city '" + in.city +
         "' street '" + in.street + "' name '" + in.name + "' page " + std::to_string(in.pageSize) +
         "\n statement: " + *byStatement + "\n index:     " + *byIndex;
}

// The rows of a search, each its values as text: by the statement, or by the index (nullopt
// when it leaves the search to the statement).
inline std::expected<std::vector<IndexRow>, std::string> statementRows(Connection& conn, const SearchInput& in) {
  SearchStatement s = searchStatement(in);
  auto stmt = conn.prepare(s.sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < s.binds.size(); ++i) {
    int at = static_cast<int>(i) + 1;
    if (const auto* text = std::get_if<std::string>(&s.binds[i])) {
      stmt->bindText(at, *text);
    } else {
      stmt->bindInt(at, std::get<long long>(s.binds[i]));
    }
  }
  std::vector<IndexRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    IndexRow& row = rows.emplace_back(stmt->columnCount());
    for (size_t c = 0; c < row.size(); ++c) row[c] = stmt->columnText(static_cast<int>(c));
  }
}

inline std::optional<std::vector<IndexRow>> indexRows(const RegionIndex& index, const SearchInput& in) {
  switch (in.kind) {
    case SearchKind::City:
      return index.searchCity(in.region, in.name);
    case SearchKind::Street:
      return index.searchStreet(in.region, in.city, in.name);
    case SearchKind::House:
      break;
  }
  return index.searchHouse(in.region, in.city, in.street, in.name, in.pageSize);
}

// The values a row is ordered by.
inline IndexRow orderKey(SearchKind kind, const IndexRow& row) {
  if (kind == SearchKind::City) return {row[3]};
  if (kind == SearchKind::Street) return {row[2]};
  return {row[2], row[3], row[4]};
}

// Empty when the index's rows are the statement's but for the order of rows that tie in
// ORDER BY: the same rows in each run of equal keys, and in the run a limit cuts, rows of
// that run (which ones the database keeps depends on the order it meets them in).
inline std::string compareModuloTies(Connection& conn, const RegionIndex& index, const SearchInput& in) {
  auto got = indexRows(index, in);
  if (!got) return {};
  SearchInput uncut = in;
  if (in.kind == SearchKind::House) uncut.pageSize = 1LL << 40;
  auto all = statementRows(conn, uncut);
  if (!all) return "statement failed: " + all.error();
  size_t n = std::min(all->size(), static_cast<size_t>(in.kind == SearchKind::House ? in.pageSize : 200));
  bool same = got->size() == n;
  for (size_t first = 0; same && first < n;) {
    IndexRow key = orderKey(in.kind, (*all)[first]);
    size_t end = first, allEnd = first;
    while (end < n && orderKey(in.kind, (*got)[end]) == key) ++end;
    while (allEnd < all->size() && orderKey(in.kind, (*all)[allEnd]) == key) ++allEnd;
    std::vector<IndexRow> mine(got->begin() + first, got->begin() + end);
    std::vector<IndexRow> theirs(all->begin() + first, all->begin() + allEnd);
    std::sort(mine.begin(), mine.end());
    std::sort(theirs.begin(), theirs.end());
    same = end > first && (end == allEnd || end == n) && std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end());
    first = end;
  }
  if (same) return {};
  return "kind " + std::to_string(static_cast<int>(in.kind)) + " region '" + in.region + "' city '" + in.city +
         "' street '" + in.street + "' name '" + in.name + "' page " + std::to_string(in.pageSize) +
         "\n statement: " + searchByStatement(conn, in).value_or("failed") + "\n index:     " +
         searchByIndex(index, in).value_or("none");
}

}  // namespace vemora::differential
