#include "erp/erp_rows.h"

namespace vemora {

std::expected<erpRow, std::string> scanERPRow(const Statement& stmt) {
  if (stmt.columnCount() != 9) return std::unexpected("expected 9 columns, got " + std::to_string(stmt.columnCount()));
  return erpRow{stmt.columnText(0), stmt.columnText(1), stmt.columnText(2), stmt.columnText(3), stmt.columnText(4),
                stmt.columnText(5), stmt.columnText(6), stmt.columnText(7), stmt.columnText(8)};
}

std::expected<std::vector<erpRow>, std::string> readPushPage(Connection& conn, const pushSelection& sel,
                                                             long long offset) {
  auto stmt = conn.prepare(std::string("SELECT ") + kERPColumns +
                           " FROM gar_data_erp"
                           " WHERE (? = '' OR region_code = ?)"
                           " AND (? = '' OR city_object_id = ?)"
                           " AND (? = '' OR street_object_id = ?)"
                           " ORDER BY house_object_id LIMIT ? OFFSET ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bindText(1, sel.regionCode).bindText(2, sel.regionCode);
  stmt->bindText(3, sel.cityObjectID).bindText(4, sel.cityObjectID);
  stmt->bindText(5, sel.streetObjectID).bindText(6, sel.streetObjectID);
  stmt->bindInt(7, kPushPageSize).bindInt(8, offset);
  std::vector<erpRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = scanERPRow(*stmt);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace vemora
