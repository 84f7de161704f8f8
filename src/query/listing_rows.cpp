#include "query/listing_rows.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace vemora {

namespace {

constexpr std::string_view kOrderBy = " ORDER BY house_object_id";
constexpr size_t kCancelCheckRows = 4096;
constexpr uint32_t kAbsent = UINT32_MAX;
// The first block is sized for values of about this many bytes each (and their lengths);
// later ones by what the earlier block held.
constexpr size_t kFirstGuessCellBytes = 32;
constexpr size_t kMinBlockRows = 16;
constexpr size_t kMaxBlockRows = 1u << 20;
// What a position of a block costs besides its values: its lookup and its place in `found_`.
constexpr size_t kPositionBytes = sizeof(std::pair<uint32_t, uint32_t>) + sizeof(uint32_t);
// Rowids at most this far apart are read in one run, stepping over the rows between them:
// about a page's worth of rows.
constexpr uint32_t kRunGap = 16;
// How many positions ahead of the one given out a row's values are asked for.
constexpr size_t kPrefetchAhead = 8;

// The statement for a run of rowids: "SELECT rowid, <columns> … WHERE rowid BETWEEN ? AND ?
// AND <filters>", no ORDER BY (the rows come in rowid order).
std::string runStatement(std::string_view sql) {
  std::string s(sql.substr(0, sql.size() - kOrderBy.size()));
  s.replace(s.find(" WHERE "), 7, " WHERE rowid BETWEEN ? AND ? AND ");
  s.replace(0, 7, "SELECT rowid, ");
  return s;
}

void bindAll(Statement& stmt, const std::vector<ListingRows::Bind>& binds, int first) {
  for (size_t i = 0; i < binds.size(); ++i) {
    int n = first + static_cast<int>(i);
    if (const auto* text = std::get_if<std::string>(&binds[i])) {
      stmt.bindText(n, *text);
    } else {
      stmt.bindInt(n, std::get<long long>(binds[i]));
    }
  }
}

std::vector<int> columnIndexes(const Statement& stmt, std::span<const std::string_view> columns) {
  std::vector<int> index(columns.size(), -1);
  for (int i = 0; i < stmt.columnCount(); ++i) {
    for (size_t k = 0; k < columns.size(); ++k) {
      if (index[k] < 0 && stmt.columnName(i) == columns[k]) index[k] = i;
    }
  }
  return index;
}

size_t clampRows(size_t rows) { return std::clamp(rows, kMinBlockRows, kMaxBlockRows); }

}  // namespace

std::expected<ListingRows, std::string> ListingRows::open(Connection& conn, std::string_view sql,
                                                          const std::vector<Bind>& binds,
                                                          std::span<const std::string_view> columns,
                                                          const std::vector<uint32_t>* order,
                                                          const CancelToken* cancel, ListingMemory memory) {
  bool lookups = order && sql.starts_with("SELECT ") && sql.ends_with(kOrderBy) &&
                 sql.find(" WHERE ") != std::string_view::npos;
  auto stmt = lookups ? conn.prepare(runStatement(sql)) : conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  bindAll(*stmt, binds, lookups ? 3 : 1);
  std::vector<int> index = columnIndexes(*stmt, columns);
  ListingRows rows(std::move(*stmt), std::move(index), cancel);
  rows.cells_.resize(columns.size());
  rows.current_.resize(columns.size());
  if (!lookups) return rows;

  // Stepped once and left so, this statement keeps the read transaction open until it is
  // finalized with the object; a relation without rows has nothing to look up anyway.
  auto pin = conn.prepare("SELECT 1 FROM gar_data_addr");
  if (!pin) return std::unexpected(pin.error());
  if (auto started = pin->step(); !started) return std::unexpected(started.error());
  rows.pin_.emplace(std::move(*pin));
  if (memory.cacheBytes > 0) {
    if (auto set = rows.cacheSize_.set(conn, memory.cacheBytes); !set) return std::unexpected(set.error());
  }
  rows.order_ = order;
  rows.blockBytes_ = memory.blockBytes;
  // Once, with room for a block somewhat larger than planned: a buffer that grows by copying
  // holds the old and the new at once. Memory that is never written costs nothing.
  rows.values_.reserve(memory.blockBytes + memory.blockBytes / 4);
  rows.blockRows_ = clampRows(memory.blockBytes / (kPositionBytes + columns.size() * (kFirstGuessCellBytes + sizeof(uint32_t))));
  return rows;
}

ListingRows::CacheSize::CacheSize(CacheSize&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), earlier_(std::move(other.earlier_)) {}

ListingRows::CacheSize::~CacheSize() {
  // A failure leaves the connection a larger cache: it costs memory, never an answer.
  if (conn_) (void)conn_->exec("PRAGMA cache_size = " + earlier_);
}

std::expected<void, std::string> ListingRows::CacheSize::set(Connection& conn, size_t bytes) {
  auto earlier = conn.prepare("PRAGMA cache_size");
  if (!earlier) return std::unexpected(earlier.error());
  if (auto row = earlier->step(); !row || !*row) return std::unexpected(row ? "no cache size" : row.error());
  earlier_ = earlier->columnText(0);
  // A negative size counts KiB.
  if (auto set = conn.exec("PRAGMA cache_size = -" + std::to_string(bytes >> 10)); !set) return set;
  conn_ = &conn;
  return {};
}

std::expected<bool, std::string> ListingRows::step() {
  if (!order_) return stepStatement();
  for (;;) {
    while (position_ < found_.size()) {
      // Rows are given out in an order unrelated to where their values lie in the block: the
      // values of a row a little ahead are asked into the processor's cache early.
      if (size_t ahead = position_ + kPrefetchAhead; ahead < found_.size() && found_[ahead] != kAbsent) {
        __builtin_prefetch(values_.data() + found_[ahead]);
      }
      uint32_t offset = found_[position_++];
      if (offset != kAbsent) {
        takeRow(offset);
        return true;
      }
    }
    if (next_ >= order_->size()) return false;
    if (auto read = readBlock(); !read) return std::unexpected(read.error());
  }
}

// A kept row is its values one after another, each after its length.
void ListingRows::takeRow(uint32_t offset) {
  const char* p = values_.data() + offset;
  for (auto& value : current_) {
    uint32_t size = 0;
    std::memcpy(&size, p, sizeof size);
    value = std::string_view(p + sizeof size, size);
    p += sizeof size + size;
  }
}

void ListingRows::keepRow(uint32_t position) {
  found_[position] = static_cast<uint32_t>(values_.size());
  for (int column : columnIndex_) {
    std::string value = column >= 0 ? stmt_->columnText(column) : std::string();
    auto size = static_cast<uint32_t>(value.size());
    values_.append(reinterpret_cast<const char*>(&size), sizeof size);
    values_ += value;
  }
}

std::expected<bool, std::string> ListingRows::stepStatement() {
  auto more = stmt_->step();
  if (!more || !*more) return more;
  for (size_t k = 0; k < columnIndex_.size(); ++k) {
    cells_[k] = columnIndex_[k] < 0 ? std::string() : stmt_->columnText(columnIndex_[k]);
    current_[k] = cells_[k];
  }
  return true;
}

// Reads the rows of the order's next `blockRows_` positions, in ascending rowid order: rowids
// close together in one run of the range statement (stepping over a few rows costs less than
// seeking each one), the others one by one.
std::expected<void, std::string> ListingRows::readBlock() {
  size_t count = std::min(blockRows_, order_->size() - next_);
  lookups_.clear();
  for (size_t i = 0; i < count; ++i) lookups_.emplace_back((*order_)[next_ + i], static_cast<uint32_t>(i));
  next_ += count;
  std::sort(lookups_.begin(), lookups_.end());
  found_.assign(count, kAbsent);
  values_.clear();
  position_ = 0;
  for (size_t first = 0; first < count;) {
    size_t last = first;
    while (last + 1 < count && lookups_[last + 1].first - lookups_[last].first <= kRunGap) ++last;
    if (auto read = readRun(first, last); !read) return read;
    first = last + 1;
  }
  size_t perPosition = kPositionBytes + values_.size() / count;
  blockRows_ = clampRows(blockBytes_ / perPosition);
  return {};
}

// Keeps the rows of lookups_[first..last] that the filters let through.
std::expected<void, std::string> ListingRows::readRun(size_t first, size_t last) {
  stmt_->reset();
  stmt_->bindInt(1, lookups_[first].first);
  stmt_->bindInt(2, lookups_[last].first);
  for (size_t next = first;;) {
    // A short run is too short for the database's progress handler to see the cancellation.
    if (cancel_ && stepped_++ % kCancelCheckRows == 0 && cancel_->cancelled()) {
      return std::unexpected(std::string("interrupted"));
    }
    auto more = stmt_->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    uint32_t rowid = 0;
    std::string text = stmt_->columnText(0);
    std::from_chars(text.data(), text.data() + text.size(), rowid);
    while (lookups_[next].first < rowid) ++next;  // rows the filters left out
    if (lookups_[next].first != rowid) continue;  // a row between the block's rows
    // A block is sized to a few MiB; one that outgrew what its offsets can say stops here.
    if (values_.size() >= kAbsent) return std::unexpected(std::string("listing block too large"));
    keepRow(lookups_[next].second);
  }
}

}  // namespace vemora
