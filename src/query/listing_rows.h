#pragma once
// The rows of a listing of gar_data_addr in house_object_id order, with the columns the caller
// reads, by name (a name the statement lacks reads as ""). Normally the statement orders them.
// On a file without a key or index for that order the database would sort the whole relation,
// holding it in memory (temporary storage is memory, so that nothing of an encrypted region
// reaches the disk in plaintext). When the region index holds the rowids in that order, the rows
// are read by rowid with the same filters instead, a block at a time: the block's rowids in
// ascending order, so that neighbouring rows share the file's pages and each page is read
// (and, on an encrypted file, decrypted) about once per block, not once per row; the values
// read are kept in memory and given out in house_object_id order. A block holds about
// `blockBytes` of values, so memory stays the same whatever the region's size. A caller with
// memory to spare can give the connection a larger page cache meanwhile (`cacheBytes`; the
// earlier size comes back with the object): the pages read last in one block, which the next
// block often reads again, are then still there, and an encrypted file decrypts them once.
// All reads of a listing share one read transaction: each short read on its own would take and
// give back the file's lock and look at the file's header again, which costs more than the read.
// One object per request; not shared. It must not outlive the connection it was opened on.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel.h"
#include "core/sqlite.h"

namespace vemora {

struct ListingMemory {
  size_t blockBytes = 8u << 20;
  size_t cacheBytes = 0;  // 0: the connection's page cache as it is
};

class ListingRows {
 public:
  using Bind = std::variant<std::string, long long>;

  // `sql` is "SELECT … FROM gar_data_addr WHERE <filters> ORDER BY house_object_id" (with
  // anything after the ORDER BY, such as a LIMIT, the statement's own order serves), with its
  // values `binds`; `columns` the columns the caller reads; `order` the index's rowids in
  // house_object_id order, or null.
  static std::expected<ListingRows, std::string> open(Connection& conn, std::string_view sql,
                                                      const std::vector<Bind>& binds,
                                                      std::span<const std::string_view> columns,
                                                      const std::vector<uint32_t>* order, const CancelToken* cancel,
                                                      ListingMemory memory = {});

  // true while a row is available.
  std::expected<bool, std::string> step();
  // The current row's value of columns[k] as text (NULL as "", numbers as their decimal text);
  // valid until the next step.
  std::string_view text(size_t k) const { return current_[k]; }

 private:
  ListingRows(Statement stmt, std::vector<int> columnIndex, const CancelToken* cancel)
      : stmt_(std::move(stmt)), columnIndex_(std::move(columnIndex)), cancel_(cancel) {}

  std::expected<bool, std::string> stepStatement();
  std::expected<void, std::string> readBlock();
  std::expected<void, std::string> readRun(size_t first, size_t last);
  void keepRow(uint32_t position);
  void takeRow(uint32_t offset);

  std::optional<Statement> stmt_;
  std::vector<int> columnIndex_;  // per requested column, the statement's column or -1
  const CancelToken* cancel_;
  std::vector<std::string> cells_;  // the statement's current row
  std::vector<std::string_view> current_;  // the current row's values

  // The order path: `pin_` is a statement under way, which holds the read transaction.
  const std::vector<uint32_t>* order_ = nullptr;
  std::optional<Statement> pin_;
  // Sets the connection's page cache and gives it back its earlier size when destroyed.
  class CacheSize {
   public:
    CacheSize() = default;
    CacheSize(CacheSize&& other) noexcept;
    CacheSize& operator=(CacheSize&& other) = delete;
    ~CacheSize();
    std::expected<void, std::string> set(Connection& conn, size_t bytes);

   private:
    Connection* conn_ = nullptr;
    std::string earlier_;
  };
  CacheSize cacheSize_;
  size_t blockBytes_ = 0;
  size_t blockRows_ = 0;  // positions of the order in the next block
  size_t next_ = 0;       // the order's first position not yet read
  std::vector<std::pair<uint32_t, uint32_t>> lookups_;  // (rowid, position in the block)
  std::vector<uint32_t> found_;  // per position in the block: where its row starts in `values_`, or kAbsent
  std::string values_;           // the block's rows, in the order they were read
  size_t position_ = 0;          // the next position of the block to give out
  size_t stepped_ = 0;           // rows stepped through, for looking at the cancellation
};

}  // namespace vemora
