#include "query/listing_rows.h"

namespace vemora {

namespace {

constexpr std::string_view kOrderBy = " ORDER BY house_object_id";
constexpr size_t kCancelCheckRows = 4096;

// The statement for one row: "WHERE rowid = ? AND <filters>", no ORDER BY.
std::string lookupStatement(std::string_view sql) {
  std::string s(sql.substr(0, sql.size() - kOrderBy.size()));
  s.replace(s.find(" WHERE "), 7, " WHERE rowid = ? AND ");
  return s;
}

}  // namespace

std::expected<ListingRows, std::string> ListingRows::open(Connection& conn, std::string_view sql,
                                                          const std::vector<std::string>& binds,
                                                          const std::vector<uint32_t>* order,
                                                          const CancelToken* cancel) {
  bool lookups = order && sql.ends_with(kOrderBy) && sql.find(" WHERE ") != std::string_view::npos;
  auto stmt = lookups ? conn.prepare(lookupStatement(sql)) : conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int first = lookups ? 2 : 1;
  for (size_t i = 0; i < binds.size(); ++i) stmt->bindText(first + static_cast<int>(i), binds[i]);
  return ListingRows(std::move(*stmt), lookups ? order : nullptr, cancel);
}

std::expected<bool, std::string> ListingRows::step() {
  if (!order_) return stmt_->step();
  while (next_ < order_->size()) {
    // Each lookup is too short for the database's progress handler to see the cancellation.
    if (cancel_ && next_ % kCancelCheckRows == 0 && cancel_->cancelled()) {
      return std::unexpected(std::string("interrupted"));
    }
    stmt_->reset();
    stmt_->bindInt(1, (*order_)[next_++]);
    auto more = stmt_->step();
    if (!more || *more) return more;
  }
  return false;
}

}  // namespace vemora
