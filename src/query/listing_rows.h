#pragma once
// The rows of a listing of gar_data_addr in house_object_id order, with the columns the caller
// reads, by name (a name the statement lacks reads as ""). Normally the ordered statement of
// the listing's ListingQuery (listing_query.h) orders them. On a file without a key or index
// for that order the database would sort the whole relation, holding it in memory (temporary
// storage is memory, so that nothing of an encrypted region reaches the disk in plaintext).
// When the region index holds the rowids in that order and the listing is not cut to a page,
// the rows are read by rowid with the same filters instead, a block at a time
// (listing_blocks.h), in memory that stays the same whatever the region's size. The rowid is
// read under the first of its names (rowid, _rowid_, oid) that no column of the file takes; a
// file whose columns take all three, or a table without rowids, is listed by the statement.
// One object per request; not shared. It must not outlive the connection it was opened on, nor
// the listing order it is handed: that is kept without a copy for the listing's whole life, so
// the region store's lock under which the order was read must stay held until it is gone.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/sqlite.h"
#include "query/listing_blocks.h"
#include "query/listing_query.h"

namespace vemora {

// The name under which `table`'s rowid reads: the first of rowid, _rowid_ and oid that is not
// the name of one of its columns (a producer may call a column so); nullopt when every one is
// taken or the relation has no rowid (a WITHOUT ROWID table, a view).
std::expected<std::optional<std::string>, std::string> rowidName(Connection& conn, std::string_view table);

class ListingRows {
 public:
  // `query` lists gar_data_addr by house_object_id; `columns` are the columns the caller
  // reads; `order` the index's rowids in house_object_id order (read under rowidName), or null.
  static std::expected<ListingRows, std::string> open(Connection& conn, const ListingQuery& query,
                                                      std::span<const std::string_view> columns,
                                                      const std::vector<uint32_t>* order, const CancelToken* cancel,
                                                      ListingMemory memory = {});

  // true while a row is available.
  std::expected<bool, std::string> step();
  // The current row's value of columns[k] as text (NULL as "", numbers as their decimal text);
  // valid until the next step.
  std::string_view text(size_t k) const { return current_[k]; }

 private:
  ListingRows() = default;

  std::optional<Statement> stmt_;  // the statement that orders the rows itself, or none
  std::vector<int> columnIndex_;   // per requested column, the statement's column or -1
  std::vector<std::string> cells_;          // the statement's current row
  std::vector<std::string_view> current_;   // the current row's values
  std::unique_ptr<ListingBlocks> blocks_;   // the rows in the index's order, or null
};

}  // namespace vemora
