/*
 * Renders a ListingQuery as SQL text together with the values to bind, listed in the order of
 * their question marks. Both statements share the column list and the filter conditions, so apart
 * from the page they select by the same rules.
 */
#include "query/listing_query.h"

namespace vemora {

namespace {

void appendColumns(std::string& sql, std::span<const std::string_view> columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
}

// " AND "-joined conditions of the filters, their values bound twice each.
void appendFilters(std::string& sql, std::vector<ListingBind>& binds, const std::vector<ListingFilter>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += "(? = '' OR ";
    sql += filters[i].column;
    sql += " = ?)";
    binds.push_back(filters[i].value);
    binds.push_back(filters[i].value);
  }
}

}  // namespace

ListingStatement orderedStatement(const ListingQuery& query) {
  ListingStatement s;
  s.sql = "SELECT ";
  appendColumns(s.sql, query.columns);
  s.sql += " FROM ";
  s.sql += query.table;
  if (!query.filters.empty()) {
    s.sql += " WHERE ";
    appendFilters(s.sql, s.binds, query.filters);
  }
  s.sql += " ORDER BY ";
  s.sql += query.orderBy;
  if (query.page) {
    s.sql += " LIMIT ? OFFSET ?";
    // The page's markers stand after the filters' in the text, so its values go in last: with four
    // filters they are parameters 9 and 10.
    s.binds.insert(s.binds.end(), {query.page->limit, query.page->offset});
  }
  return s;
}

ListingStatement rowidRunStatement(const ListingQuery& query, std::string_view rowid) {
  ListingStatement s;
  s.sql = "SELECT ";
  // With the rowid in front, the query's own columns start at result column 1 here, but at 0 in
  // the ordered statement.
  s.sql += rowid;
  s.sql += ", ";
  appendColumns(s.sql, query.columns);
  s.sql += " FROM ";
  s.sql += query.table;
  s.sql += " WHERE ";
  s.sql += rowid;
  s.sql += " BETWEEN ? AND ?";
  if (!query.filters.empty()) {
    s.sql += " AND ";
    appendFilters(s.sql, s.binds, query.filters);
  }
  return s;
}

}  // namespace vemora
