#pragma once
// The rows of a listing of gar_data_addr read by rowid in an order the caller gives (the
// region index's house_object_id order), a block at a time, in memory that does not grow
// with the region. A block's rowids are read in ascending order, rowids close together in one
// run of the statement, so that neighbouring rows share the file's pages and each page is read
// (and, on an encrypted file, decrypted) about once per block, not once per row; the values
// are kept and given out in the given order. All reads share one read transaction: each short
// read on its own would take and give back the file's lock and look at the file's header
// again, which costs more than the read.
// One object per request, used by one thread; it must not outlive the connection it was
// opened on.
// It holds the order and the cancellation without owning them. The order is the region
// index's own vector, which the index keeper keeps while the database stays open: the object
// is valid only while the database lock (App::dbMu) under which the caller read the order
// stays held, and must be gone before that lock is released. The cancellation must outlive
// it too.
//
// Invariants, checked when opened and at each block step (core/invariant.h):
// - next_ never exceeds order_.size() and only grows: each block takes the order's next
//   positions, at least one;
// - blockRows_ stays within the block bounds (kMinBlockRows..kMaxBlockRows);
// - after a block step lookups_ holds one (rowid, position) per position of the block, its
//   rowids strictly ascending: the order names each rowid once;
// - every entry of block_.found is kAbsent or the offset in block_.values where a row's values
//   start, and position_ never exceeds block_.found.size().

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

namespace vemora {

struct ListingMemory {
  // About this much of values per block.
  size_t blockBytes = 8u << 20;
  // A larger page cache for the connection while the rows are read (0: as it is; the earlier
  // size comes back with the object): the pages read last in one block, which the next block
  // often reads again, are then still there, and an encrypted file decrypts them once.
  size_t cacheBytes = 0;
};

class ListingBlocks {
 public:
  // `run` is the statement "SELECT <rowid>, <columns> … WHERE <rowid> BETWEEN ? AND ? AND <filters>"
  // (<rowid> the name the rowid reads under, listing_rows.h)
  // with its filters bound; `columns` the columns kept from it (-1 keeps ""); `order` rowids.
  static std::expected<std::unique_ptr<ListingBlocks>, std::string> open(Connection& conn, Statement run,
                                                                         std::vector<int> columns,
                                                                         const std::vector<uint32_t>& order,
                                                                         const CancelToken* cancel,
                                                                         ListingMemory memory);
  ListingBlocks(const ListingBlocks&) = delete;
  ListingBlocks& operator=(const ListingBlocks&) = delete;

  // Fills `row` (one view per kept column, valid until the next call) with the next row's
  // values; false after the last.
  std::expected<bool, std::string> next(std::span<std::string_view> row);

 private:
  // Sets the connection's page cache and gives it back its earlier size when destroyed.
  class CacheSize {
   public:
    CacheSize() = default;
    CacheSize(const CacheSize&) = delete;
    CacheSize& operator=(const CacheSize&) = delete;
    ~CacheSize();
    std::expected<void, std::string> set(Connection& conn, size_t bytes);

   private:
    Connection* conn_ = nullptr;
    std::string earlier_;
  };
  struct Block {
    std::vector<uint32_t> found;  // per position: where its row starts in `values`, or kAbsent
    std::string values;           // the rows, in the order they were read: values after their lengths
  };

  ListingBlocks(Statement run, std::vector<int> columns, const std::vector<uint32_t>& order, const CancelToken* cancel)
      : run_(std::move(run)), columns_(std::move(columns)), order_(order), cancel_(cancel) {}

  std::expected<void, std::string> readBlock();
  std::expected<void, std::string> readRun(size_t first, size_t last);
  void keepRow(uint32_t position);
  // Aborts at a broken invariant (above) in the builds that check them: a pass over the block.
  void checkBlock(size_t nextBefore) const;

  Statement run_;
  std::vector<int> columns_;
  const std::vector<uint32_t>& order_;
  const CancelToken* cancel_;
  std::optional<Statement> pin_;  // a statement under way: it holds the read transaction
  CacheSize cacheSize_;
  size_t blockBytes_ = 0;
  size_t blockRows_ = 0;  // positions of the order in the next block
  size_t next_ = 0;       // the order's first position not yet read
  size_t stepped_ = 0;    // rows stepped through, for looking at the cancellation
  std::vector<std::pair<uint32_t, uint32_t>> lookups_;  // (rowid, position in the block)
  Block block_;
  size_t position_ = 0;  // the next position of `block_` to give out
};

}  // namespace vemora
