#pragma once
// The rows of a listing of gar_data_addr in house_object_id order. Normally its statement
// orders them. On a file without a key or index for that order the database would sort the
// whole relation, holding it in memory (temporary storage is memory, so that nothing of an
// encrypted region reaches the disk in plaintext); when the region index holds the rowids in
// that order, each row is instead looked up by its rowid, in order, with the same filters,
// so memory stays the same whatever the region's size. One object per request; not shared.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/sqlite.h"

namespace vemora {

class ListingRows {
 public:
  // `sql` is "SELECT … FROM gar_data_addr WHERE <filters> ORDER BY house_object_id", with its
  // text values `binds`; `order` the index's rowids in that order, or null.
  static std::expected<ListingRows, std::string> open(Connection& conn, std::string_view sql,
                                                      const std::vector<std::string>& binds,
                                                      const std::vector<uint32_t>* order, const CancelToken* cancel);

  // true while a row is available; its values are read from `row()`.
  std::expected<bool, std::string> step();
  Statement& row() { return *stmt_; }

 private:
  ListingRows(Statement stmt, const std::vector<uint32_t>* order, const CancelToken* cancel)
      : stmt_(std::move(stmt)), order_(order), cancel_(cancel) {}

  std::optional<Statement> stmt_;
  const std::vector<uint32_t>* order_;
  const CancelToken* cancel_;
  size_t next_ = 0;
};

}  // namespace vemora
