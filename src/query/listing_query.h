#pragma once
// A listing statement as plain values: the relation, the columns selected, the filters with
// their values, the order and a page. The SQL of such a query is rendered here and nowhere
// else: the ordered statement, and the statement for a run of rowids with which listing_rows.h
// reads the same rows in the order of the region index.
// Plain values, no locking. Table, column and order names are the program's own constants,
// written into the SQL as they are; only filter values and the page are bound.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemora {

using ListingBind = std::variant<std::string, long long>;

// "(? = '' OR <column> = ?)" with `value` bound twice: an empty value lets every row through.
struct ListingFilter {
  std::string_view column;
  std::string value;
};

struct ListingPage {
  long long limit = 0;
  long long offset = 0;
};

struct ListingQuery {
  std::string_view table;
  std::span<const std::string_view> columns;  // outlives the query
  std::vector<ListingFilter> filters;         // all must hold
  std::string_view orderBy;                   // one column
  std::optional<ListingPage> page;
};

struct ListingStatement {
  std::string sql;
  std::vector<ListingBind> binds;  // from parameter 1 on
};

// "SELECT <columns> FROM <table> WHERE <filters> ORDER BY <orderBy> LIMIT ? OFFSET ?", the
// WHERE without filters and the LIMIT without a page left out.
ListingStatement orderedStatement(const ListingQuery& query);

// The statement for a run of rowids: "SELECT <rowid>, <columns> FROM <table> WHERE <rowid>
// BETWEEN ? AND ? AND <filters>", with neither order nor page (the rows come in rowid order).
// Its binds are the filters' and start at parameter 3: the first two are the run's bounds.
ListingStatement rowidRunStatement(const ListingQuery& query, std::string_view rowid);

}  // namespace vemora
