#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>

#include VEMORA_SQLITE_HEADER

#include "query/listing_rows.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSelected[] = {"city_name", "street_name", "housenum", "apartment_count"};

// The listing by house_object_id with a filter on region_code and one on street_level (an
// empty value lets every row through), or with none.
ListingQuery listingOf(std::optional<std::pair<std::string, std::string>> filters,
                       std::optional<ListingPage> page = std::nullopt) {
  ListingQuery query{
      .table = "gar_data_addr", .columns = kSelected, .filters = {}, .orderBy = "house_object_id", .page = page};
  if (filters) query.filters = {{"region_code", filters->first}, {"street_level", filters->second}};
  return query;
}

// gar_data_addr without a key for house_object_id: rows stored in random order, house ids
// repeated, rowids with gaps both small and large (deleted rows), NULLs, and integer, real
// and text apartment counts.
class ListingRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTemporaryDirectory("vemora-listing-");
    std::string path = (dir_ / "gar_50.sqlite").string();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "BEGIN; CREATE TABLE gar_data_addr(region_code TEXT, street_level INTEGER, house_object_id INTEGER, "
                 "city_name TEXT, street_name TEXT, housenum TEXT, apartment_count);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO gar_data_addr VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
    std::mt19937 rng(22);
    const char* names[] = {"Москва", "Садовая; участок 2", " Набережная", "Ёлочная", "ул \"Мира\""};
    for (int n = 0; n < 3000; ++n) {
      sqlite3_bind_text(st, 1, rng() % 5 ? "50" : "01", -1, SQLITE_STATIC);
      sqlite3_bind_int(st, 2, rng() % 4 ? 8 : 7);
      sqlite3_bind_int(st, 3, static_cast<int>(rng() % 2500));
      if (rng() % 9) sqlite3_bind_text(st, 4, names[rng() % 5], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, names[rng() % 5], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, std::to_string(n).c_str(), -1, SQLITE_TRANSIENT);
      if (int kind = static_cast<int>(rng() % 4); kind == 1) {
        sqlite3_bind_int(st, 7, static_cast<int>(rng() % 300));
      } else if (kind == 2) {
        sqlite3_bind_double(st, 7, 2.5);
      } else if (kind == 3) {
        sqlite3_bind_text(st, 7, "12", -1, SQLITE_STATIC);
      }
      sqlite3_step(st);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "DELETE FROM gar_data_addr WHERE rowid % 7 = 3 OR rowid BETWEEN 1000 AND 1400; COMMIT;", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    auto opened = SqliteDB::open(path, std::nullopt);
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    // The region index keeps the rowids ordered by (house_object_id, rowid).
    auto lease = db_->acquire();
    auto s = (*lease)->prepare("SELECT rowid FROM gar_data_addr ORDER BY house_object_id, rowid");
    while (*s->step()) order_.push_back(static_cast<uint32_t>(std::stoul(s->columnText(0))));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  // Every row, its values separated by a unit separator, one row per line.
  std::expected<std::string, std::string> rows(const ListingQuery& query, const std::vector<uint32_t>* order,
                                               size_t blockBytes, size_t cacheBytes = 0,
                                               const CancelToken* cancel = nullptr) {
    static constexpr std::string_view columns[] = {"city_name", "street_name", "housenum", "apartment_count",
                                                   "no_such_column"};
    auto lease = db_->acquire(cancel);
    auto listing = ListingRows::open(**lease, query, columns, order, cancel, {blockBytes, cacheBytes});
    if (!listing) return std::unexpected(listing.error());
    std::string out;
    for (;;) {
      auto more = listing->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      for (size_t k = 0; k < std::size(columns); ++k) (out += listing->text(k)) += '\x1f';
      out += '\n';
    }
  }

  fs::path dir_;
  std::unique_ptr<SqliteDB> db_;
  std::vector<uint32_t> order_;
};

// In blocks of every size, with filters that keep all, some or no rows, and without filters,
// the rows read by rowid in the index's order are the sorted statement's rows, byte for byte.
TEST_F(ListingRowsTest, RowsInTheIndexOrderAreTheSortedStatementsRows) {
  struct Case {
    ListingQuery query;
    size_t blockBytes, cacheBytes = 0;
    bool empty = false;
  };
  ListingQuery all = listingOf(std::pair{"", ""}), region = listingOf(std::pair{"50", ""}),
               level = listingOf(std::pair{"", "8"}), none = listingOf(std::pair{"77", ""}),
               unfiltered = listingOf(std::nullopt);
  const Case cases[] = {{all, ListingMemory().blockBytes}, {all, 1},         {all, 3000},   {all, 40000, 1 << 20},
                        {region, 2000},                  {level, 5000},    {none, 1000, 0, true},
                        {unfiltered, 3000}};
  for (const Case& c : cases) {
    auto sorted = rows(c.query, nullptr, c.blockBytes);
    auto byRowid = rows(c.query, &order_, c.blockBytes, c.cacheBytes);
    ASSERT_TRUE(sorted && byRowid) << (sorted ? byRowid.error() : sorted.error());
    EXPECT_EQ(*byRowid, *sorted) << "block bytes " << c.blockBytes;
    EXPECT_EQ(sorted->empty(), c.empty);
  }
  // The order given is the order followed: the rows really are read by rowid.
  std::vector<uint32_t> reversed(order_.rbegin(), order_.rend());
  auto forwards = rows(all, &order_, 5000);
  auto backwards = rows(all, &reversed, 5000);
  ASSERT_TRUE(forwards && backwards);
  EXPECT_NE(*backwards, *forwards);
  EXPECT_EQ(backwards->size(), forwards->size());
}

// A page is the statement's: the index's order, which holds every row, does not serve it.
TEST_F(ListingRowsTest, APageIsCutByTheStatement) {
  std::vector<uint32_t> reversed(order_.rbegin(), order_.rend());
  ListingQuery page = listingOf(std::pair{"", ""}, ListingPage{.limit = 50, .offset = 100});
  auto statement = rows(page, nullptr, 5000);
  auto withOrder = rows(page, &reversed, 5000);
  ASSERT_TRUE(statement && withOrder);
  EXPECT_EQ(*withOrder, *statement);
  EXPECT_EQ(std::count(statement->begin(), statement->end(), '\n'), 50);
}

TEST_F(ListingRowsTest, StopsWhenCancelledAndLeavesTheConnectionAsItWas) {
  auto cacheSize = [&] {
    auto lease = db_->acquire();
    auto s = (*lease)->prepare("PRAGMA cache_size");
    EXPECT_TRUE(s && *s->step());
    return s->columnText(0);
  };
  std::string before = cacheSize();
  CancelToken cancel;
  cancel.cancel();
  auto stopped = rows(listingOf(std::pair{"", ""}), &order_, 1000, 8 << 20, &cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "interrupted");
  // The connection went back to the pool outside any transaction, with its own cache size.
  EXPECT_EQ(cacheSize(), before);
  auto lease = db_->acquire();
  EXPECT_NE(sqlite3_get_autocommit((*lease)->raw()), 0);
}

}  // namespace
