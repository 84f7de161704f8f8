#include "query/listing_blocks.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/invariant.h"

namespace vemora {

namespace {

constexpr size_t kCancelCheckRows = 4096;
constexpr uint32_t kAbsent = UINT32_MAX;
// The first block is sized for values of about this many bytes each (and their lengths);
// later ones by what the earlier block held.
constexpr size_t kFirstGuessCellBytes = 32;
constexpr size_t kMinBlockRows = 16;
constexpr size_t kMaxBlockRows = 1u << 20;
// What a position of a block costs besides its values: its lookup and its place in `found`.
constexpr size_t kPositionBytes = sizeof(std::pair<uint32_t, uint32_t>) + sizeof(uint32_t);
// Rowids at most this far apart are read in one run, stepping over the rows between them:
// about a page's worth of rows.
constexpr uint32_t kRunGap = 16;
// How many positions ahead of the one given out a row's values are asked for.
constexpr size_t kPrefetchAhead = 8;

size_t clampRows(size_t rows) { return std::clamp(rows, kMinBlockRows, kMaxBlockRows); }

}  // namespace

std::expected<std::unique_ptr<ListingBlocks>, std::string> ListingBlocks::open(Connection& conn, Statement run,
                                                                               std::vector<int> columns,
                                                                               const std::vector<uint32_t>& order,
                                                                               const CancelToken* cancel,
                                                                               ListingMemory memory) {
  std::unique_ptr<ListingBlocks> blocks(new ListingBlocks(std::move(run), std::move(columns), order, cancel));
  // Stepped once and left so, this statement keeps the read transaction open until it is
  // finalized with the object; a relation without rows has nothing to read anyway.
  auto pin = conn.prepare("SELECT 1 FROM gar_data_addr");
  if (!pin) return std::unexpected(pin.error());
  if (auto started = pin->step(); !started) return std::unexpected(started.error());
  blocks->pin_.emplace(std::move(*pin));
  if (memory.cacheBytes > 0) {
    if (auto set = blocks->cacheSize_.set(conn, memory.cacheBytes); !set) return std::unexpected(set.error());
  }
  blocks->blockBytes_ = memory.blockBytes;
  size_t guess = kPositionBytes + blocks->columns_.size() * (kFirstGuessCellBytes + sizeof(uint32_t));
  blocks->blockRows_ = clampRows(memory.blockBytes / guess);
  VEMORA_INVARIANT(blocks->next_ == 0 && blocks->position_ == 0 && blocks->block_.found.empty());
  // Once, with room for a block somewhat larger than planned: a buffer that grows by copying
  // holds the old and the new at once. Memory that is never written costs nothing.
  blocks->block_.values.reserve(memory.blockBytes + memory.blockBytes / 4);
  return blocks;
}

std::expected<bool, std::string> ListingBlocks::next(std::span<std::string_view> row) {
  for (;;) {
    const auto& found = block_.found;
    while (position_ < found.size()) {
      // Rows are given out in an order unrelated to where their values lie in the block: the
      // values of a row a little ahead are asked into the processor's cache early.
      if (size_t ahead = position_ + kPrefetchAhead; ahead < found.size() && found[ahead] != kAbsent) {
        __builtin_prefetch(block_.values.data() + found[ahead]);
      }
      uint32_t offset = found[position_++];
      if (offset == kAbsent) continue;
      const char* p = block_.values.data() + offset;
      for (auto& value : row) {
        uint32_t size = 0;
        std::memcpy(&size, p, sizeof size);
        value = std::string_view(p + sizeof size, size);
        p += sizeof size + size;
      }
      return true;
    }
    if (next_ >= order_.size()) return false;
    if (auto read = readBlock(); !read) return std::unexpected(read.error());
  }
}

// Reads the rows of the order's next `blockRows_` positions, in ascending rowid order: rowids
// close together in one run of the statement (stepping over a few rows costs less than
// seeking each one), the others one by one.
std::expected<void, std::string> ListingBlocks::readBlock() {
  size_t nextBefore = next_;
  position_ = 0;
  size_t count = std::min(blockRows_, order_.size() - next_);
  lookups_.clear();
  for (size_t i = 0; i < count; ++i) lookups_.emplace_back(order_[next_ + i], static_cast<uint32_t>(i));
  next_ += count;
  std::sort(lookups_.begin(), lookups_.end());
  block_.found.assign(count, kAbsent);
  block_.values.clear();
  for (size_t first = 0; first < count;) {
    size_t last = first;
    while (last + 1 < count && lookups_[last + 1].first - lookups_[last].first <= kRunGap) ++last;
    if (auto read = readRun(first, last); !read) return read;
    first = last + 1;
  }
  blockRows_ = clampRows(blockBytes_ / (kPositionBytes + block_.values.size() / count));
  checkBlock(nextBefore);
  return {};
}

void ListingBlocks::checkBlock([[maybe_unused]] size_t nextBefore) const {
  VEMORA_INVARIANT(nextBefore < next_ && next_ <= order_.size());
  VEMORA_INVARIANT(blockRows_ >= kMinBlockRows && blockRows_ <= kMaxBlockRows);
  VEMORA_INVARIANT(lookups_.size() == next_ - nextBefore && lookups_.size() == block_.found.size());
  VEMORA_INVARIANT(std::adjacent_find(lookups_.begin(), lookups_.end(), [](const auto& a, const auto& b) {
                     return a.first >= b.first;
                   }) == lookups_.end());
  // A kept row holds at least one length per kept column.
  VEMORA_INVARIANT(std::ranges::all_of(block_.found, [&](uint32_t offset) {
    return offset == kAbsent || offset + columns_.size() * sizeof(uint32_t) <= block_.values.size();
  }));
  VEMORA_INVARIANT(position_ == 0);
}

// Keeps the rows of lookups_[first..last] that the filters let through.
std::expected<void, std::string> ListingBlocks::readRun(size_t first, size_t last) {
  run_.reset();
  run_.bindInt(1, lookups_[first].first);
  run_.bindInt(2, lookups_[last].first);
  for (size_t next = first;;) {
    // A short run is too short for the database's progress handler to see the cancellation.
    if (cancel_ && stepped_++ % kCancelCheckRows == 0 && cancel_->cancelled()) {
      return std::unexpected(std::string("interrupted"));
    }
    auto more = run_.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    uint32_t rowid = 0;
    std::string text = run_.columnText(0);
    std::from_chars(text.data(), text.data() + text.size(), rowid);
    while (lookups_[next].first < rowid) ++next;  // rows the filters left out
    VEMORA_INVARIANT(next <= last);
    if (lookups_[next].first != rowid) continue;  // a row between the block's rows
    // A block is sized to a few MiB; one that outgrew what its offsets can say stops here.
    if (block_.values.size() >= kAbsent) return std::unexpected(std::string("listing block too large"));
    keepRow(lookups_[next].second);
  }
}

// A kept row is its values one after another, each after its length.
void ListingBlocks::keepRow(uint32_t position) {
  block_.found[position] = static_cast<uint32_t>(block_.values.size());
  for (int column : columns_) {
    std::string value = column >= 0 ? run_.columnText(column) : std::string();
    auto size = static_cast<uint32_t>(value.size());
    block_.values.append(reinterpret_cast<const char*>(&size), sizeof size);
    block_.values += value;
  }
}

ListingBlocks::CacheSize::~CacheSize() {
  // A failure leaves the connection a larger cache: it costs memory, never an answer.
  if (conn_) (void)conn_->exec("PRAGMA cache_size = " + earlier_);
}

std::expected<void, std::string> ListingBlocks::CacheSize::set(Connection& conn, size_t bytes) {
  auto earlier = conn.prepare("PRAGMA cache_size");
  if (!earlier) return std::unexpected(earlier.error());
  if (auto row = earlier->step(); !row || !*row) return std::unexpected(row ? "no cache size" : row.error());
  earlier_ = earlier->columnText(0);
  // A negative size counts KiB.
  if (auto set = conn.exec("PRAGMA cache_size = -" + std::to_string(bytes >> 10)); !set) return set;
  conn_ = &conn;
  return {};
}

}  // namespace vemora
