/*
 * Each field is written as a varint size and its bytes into the last block, and the reader
 * retraces that layout with a block index and an offset.
 */
#include "query/compact_rows.h"

#include <algorithm>
#include <cstring>

namespace vemora {

void CompactRows::add(std::string_view field) {
  size_t need = field.size() + 10;  // a 64-bit size takes at most 10 varint bytes
  // A field never spans two blocks: when its worst case does not fit, the tail stays unused, and a
  // field too large for blockBytes_ gets a block sized for it.
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
    size_t size = std::max(blockBytes_, need);
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), size, 0});
    reserved_ += size;
  }
  Block& b = blocks_.back();
  char* p = b.data.get() + b.used;
  size_t n = field.size();
  // Low seven bits go first, the high bit meaning that more follow: 300 is written as 0xAC 0x02.
  while (n >= 0x80) {
    *p++ = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  if (!field.empty()) std::memcpy(p, field.data(), field.size());
  p += field.size();
  b.used = static_cast<size_t>(p - b.data.get());
  ++fields_;
}

bool CompactRows::Reader::next(std::span<std::string_view> out) {
  size_t per = rows_.fieldsPerRow_;
  // The fields of an unfinished last row are not returned.
  if (fieldsRead_ + per > rows_.fields_ || per == 0) return false;
  for (size_t i = 0; i < per; ++i) {
    while (pos_ >= rows_.blocks_[block_].used) {
      ++block_;
      pos_ = 0;
    }
    const char* p = rows_.blocks_[block_].data.get() + pos_;
    size_t n = 0;
    int shift = 0;
    for (;;) {
      auto byte = static_cast<unsigned char>(*p++);
      n |= static_cast<size_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
      shift += 7;
    }
    if (i < out.size()) out[i] = std::string_view(p, n);
    pos_ = static_cast<size_t>(p + n - rows_.blocks_[block_].data.get());
  }
  fieldsRead_ += per;
  return true;
}

}  // namespace vemora
