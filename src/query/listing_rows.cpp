/*
 * Opens a listing on one of two paths and steps through it behind one interface. With an index
 * order and no page, open() looks for a free rowid name and hands the rowid statement to
 * ListingBlocks; otherwise, or when no name is free, the ordered statement is stepped directly.
 * Whether blocks_ is set tells step() which path is in use, and text() reads current_ on both.
 */
#include "query/listing_rows.h"

#include <algorithm>

namespace vemora {

namespace {

// The index's rowids are every row's in the listing's order: they serve a listing that no
// page cuts. (A page keeps only its rows in the database's sorter.)
bool indexOrderServes(const ListingQuery& query, const std::vector<uint32_t>* order) {
  return order && !query.page;
}

// SQLite matches column names without regard to ASCII case, so a column called RowID takes the
// name rowid too.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void bindAll(Statement& stmt, const std::vector<ListingBind>& binds, int first) {
  for (size_t i = 0; i < binds.size(); ++i) {
    int n = first + static_cast<int>(i);
    if (const auto* text = std::get_if<std::string>(&binds[i])) {
      stmt.bindText(n, *text);
    } else {
      stmt.bindInt(n, std::get<long long>(binds[i]));
    }
  }
}

// Looks the requested names up in the statement's result, so callers need not know its column
// order. The match is exact, case included; of two result columns with one name the first wins,
// and a name not found stays -1.
std::vector<int> columnIndexes(const Statement& stmt, std::span<const std::string_view> columns) {
  std::vector<int> index(columns.size(), -1);
  for (int i = 0; i < stmt.columnCount(); ++i) {
    for (size_t k = 0; k < columns.size(); ++k) {
      if (index[k] < 0 && stmt.columnName(i) == columns[k]) index[k] = i;
    }
  }
  return index;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> rowidName(Connection& conn, std::string_view table) {
  auto info = conn.prepare("SELECT name FROM pragma_table_xinfo(?)");
  if (!info) return std::unexpected(info.error());
  info->bindText(1, table);
  std::vector<std::string> taken;
  for (;;) {
    auto more = info->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    taken.push_back(lowerAscii(info->columnText(0)));
  }
  for (std::string name : {"rowid", "_rowid_", "oid"}) {
    if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    // A table without rowids knows none of the three names.
    if (!conn.prepare("SELECT " + name + " FROM " + std::string(table) + " LIMIT 0")) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::expected<ListingRows, std::string> ListingRows::open(Connection& conn, const ListingQuery& query,
                                                          std::span<const std::string_view> columns,
                                                          const std::vector<uint32_t>* order,
                                                          const CancelToken* cancel, ListingMemory memory) {
  std::optional<std::string> rowid;
  if (indexOrderServes(query, order)) {
    auto name = rowidName(conn, query.table);
    if (!name) return std::unexpected(name.error());
    rowid = std::move(*name);
  }
  // Finding no usable rowid name is no failure: the listing falls back to the ordered statement.
  // Only an error from rowidName() ends the open.
  bool byRowid = rowid.has_value();
  ListingStatement statement = byRowid ? rowidRunStatement(query, *rowid) : orderedStatement(query);
  auto stmt = conn.prepare(statement.sql);
  if (!stmt) return std::unexpected(stmt.error());
  bindAll(*stmt, statement.binds, byRowid ? 3 : 1);
  std::vector<int> index = columnIndexes(*stmt, columns);
  ListingRows rows;
  // text(k) indexes current_ unchecked, so it gets one slot per requested column here, each an
  // empty view until a row is read.
  rows.current_.resize(columns.size());
  if (!byRowid) {
    rows.stmt_.emplace(std::move(*stmt));
    rows.columnIndex_ = std::move(index);
    rows.cells_.resize(columns.size());
    return rows;
  }
  auto blocks = ListingBlocks::open(conn, std::move(*stmt), std::move(index), *order, cancel, memory);
  if (!blocks) return std::unexpected(blocks.error());
  rows.blocks_ = std::move(*blocks);
  return rows;
}

std::expected<bool, std::string> ListingRows::step() {
  if (blocks_) return blocks_->next(current_);
  auto more = stmt_->step();
  // An error and the end of the rows (false) both leave here, before the cells are touched.
  if (!more || !*more) return more;
  for (size_t k = 0; k < columnIndex_.size(); ++k) {
    cells_[k] = columnIndex_[k] < 0 ? std::string() : stmt_->columnText(columnIndex_[k]);
    // The view is taken anew after each assignment, since storing a longer value can move the
    // string's buffer and leave the previous row's view dangling.
    current_[k] = cells_[k];
  }
  return true;
}

}  // namespace vemora
