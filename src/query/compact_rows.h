#pragma once
// Rows of text fields kept compactly in memory: the fields one after another, each with a
// variable-length size prefix, in blocks of about a MiB. No per-row or per-field allocation,
// no offset table, and no reallocation that would copy everything (a growing single string
// would briefly need twice its size). Read back in insertion order only.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vemora {

class CompactRows {
 public:
  explicit CompactRows(size_t fieldsPerRow, size_t blockBytes = 1 << 20)
      : fieldsPerRow_(fieldsPerRow), blockBytes_(blockBytes) {}

  // Appends the next field; every fieldsPerRow fields make one row.
  void add(std::string_view field);

  size_t rows() const { return fields_ / (fieldsPerRow_ ? fieldsPerRow_ : 1); }
  size_t fieldsPerRow() const { return fieldsPerRow_; }
  // Bytes held by the blocks.
  size_t bytesReserved() const { return reserved_; }

  // Walks the rows in insertion order. It keeps a reference to the store: neither it nor the
  // views it gives may outlive the store.
  class Reader {
   public:
    explicit Reader(const CompactRows& rows) : rows_(rows) {}
    // Fills `out` (fieldsPerRow views) with the next row; false after the last one.
    bool next(std::span<std::string_view> out);

   private:
    const CompactRows& rows_;
    size_t block_ = 0;
    size_t pos_ = 0;
    size_t fieldsRead_ = 0;
  };

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };

  size_t fieldsPerRow_;
  size_t blockBytes_;
  size_t fields_ = 0;
  size_t reserved_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace vemora
