/*
 * Reads pages of address rows from gar_data_erp and counts the rows of a selection. Both queries
 * share one filter text and one binding function, so the count and the pages select by the same
 * conditions.
 */
#include "erp/erp_rows.h"

#include <string>

namespace vemora {

std::expected<erpRow, std::string> scanERPRow(const Statement& stmt) {
  int columns = stmt.columnCount();
  if (columns != 9 && columns != 12) return std::unexpected("expected 9 columns, got " + std::to_string(columns));
  // Values are taken by position, so the order of kERPColumns and of these fields must change
  // together.
  erpRow row{stmt.columnText(0), stmt.columnText(1), stmt.columnText(2), stmt.columnText(3), stmt.columnText(4),
             stmt.columnText(5), stmt.columnText(6), stmt.columnText(7), stmt.columnText(8)};
  if (columns == 12) {
    row.CityObjectID = stmt.columnText(9);
    row.StreetObjectID = stmt.columnText(10);
    row.HouseObjectID = stmt.columnText(11);
  }
  return row;
}

namespace {

// The one filter of the push and of its count: an empty value matches every row.
constexpr const char* kSelectionFilter =
    " FROM gar_data_erp"
    " WHERE (? = '' OR region_code = ?)"
    " AND (? = '' OR city_object_id = ?)"
    " AND (? = '' OR street_object_id = ?)";

// SQLite numbers plain "?" from 1, left to right. Each value is bound twice, for the empty test
// and for the comparison, which leaves 7 and 8 to LIMIT and OFFSET; another condition in the
// filter would shift those.
void bindSelection(Statement& stmt, const pushSelection& sel) {
  stmt.bindText(1, sel.regionCode).bindText(2, sel.regionCode);
  stmt.bindText(3, sel.cityObjectID).bindText(4, sel.cityObjectID);
  stmt.bindText(5, sel.streetObjectID).bindText(6, sel.streetObjectID);
}

}  // namespace

std::expected<long long, std::string> countPushRows(Connection& conn, const pushSelection& sel) {
  auto stmt = conn.prepare(std::string("SELECT COUNT(*)") + kSelectionFilter);
  if (!stmt) return std::unexpected(stmt.error());
  bindSelection(*stmt, sel);
  auto more = stmt->step();
  if (!more) return std::unexpected(more.error());
  return *more ? std::stoll(stmt->columnText(0)) : 0;
}

std::expected<std::vector<erpRow>, std::string> readPushPage(Connection& conn, const pushSelection& sel,
                                                             long long offset) {
  // OFFSET needs a fixed order: without ORDER BY, SQLite may repeat or miss rows between pages.
  auto stmt = conn.prepare(std::string("SELECT ") + kERPColumns + ", " + kERPPlaceColumns + kSelectionFilter +
                           " ORDER BY house_object_id LIMIT ? OFFSET ?");
  if (!stmt) return std::unexpected(stmt.error());
  bindSelection(*stmt, sel);
  stmt->bindInt(7, kPushPageSize).bindInt(8, offset);
  std::vector<erpRow> rows;
  for (;;) {
    // An error midway discards the rows read so far, so a partial page is never returned. An
    // offset past the last row gives an empty page.
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = scanERPRow(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace vemora
