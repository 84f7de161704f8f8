#pragma once
// The settlement, street and house searches as values: their inputs, their statements with
// bound values, and their answers (the JSON array the endpoint sends) computed either by the
// statement or by the region's in-memory index, byte for byte the same. Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "query/region_index.h"

namespace vemora {

enum class SearchKind { City, Street, House };

// The trimmed query parameters; `name` is city_name, street_name or house_num by kind.
struct SearchInput {
  SearchKind kind = SearchKind::City;
  std::string region;
  std::string city;
  std::string street;
  std::string name;
  long long pageSize = 1;  // the house search's limit, already held to 1..5000
};

using BindValue = std::variant<std::string, long long>;

struct SearchStatement {
  std::string sql;
  std::vector<BindValue> binds;
};

// Whether the input lacks a required parameter: the answer is then [] without a statement.
bool searchLacksRequired(const SearchInput& in);

SearchStatement searchStatement(const SearchInput& in);

// Runs the statement and renders every row; a failure to start it is an error, a failure
// after the first row ends the array there.
std::expected<std::string, std::string> searchByStatement(Connection& conn, const SearchInput& in);

// The same answer from the index; nullopt when only the statement can give it.
std::optional<std::string> searchByIndex(const RegionIndex& index, const SearchInput& in);

// The JSON array of rows read by `next` (which fills `row` and returns true while there is
// one); each row's values in SELECT order of `columns`, written with keys in ascending order.
class RowsJSON {
 public:
  explicit RowsJSON(const std::vector<std::string>& columns);
  void add(const std::vector<std::string>& row);
  std::string finish();

 private:
  std::vector<int> keyOrder_;
  std::vector<std::string> keyPrefix_;
  std::string body_ = "[";
};

}  // namespace vemora
