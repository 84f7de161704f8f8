#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include VEMORA_SQLITE_HEADER

#include "core/sqlite.h"
#include "regions/encrypt_mode.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

// A plain database with one table of three rows, and its encrypted copy.
class EncryptedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vemora-pool-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    plain_ = (dir_ / "gar_1.sqlite").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plain_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('a'),('b'),(NULL);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(runEncryptMode({plain_, "secret"}), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::expected<std::string, std::string> count(SqliteDB& db) {
    auto lease = db.acquire();
    if (!lease) return std::unexpected(lease.error());
    auto stmt = (*lease)->prepare("SELECT count(*) FROM t");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return stmt->columnText(0);
  }

  fs::path dir_;
  std::string plain_;
};

}  // namespace

TEST_F(EncryptedFile, EveryConnectionOfThePoolReadsWithTheDerivedKey) {
  auto db = SqliteDB::open(plain_ + ".enc", std::string("secret"));
  ASSERT_TRUE(db.has_value()) << db.error();
  // Several leases at once force new connections beyond the one made at open.
  std::vector<ConnectionLease> leases;
  for (int i = 0; i < 4; ++i) {
    auto lease = (*db)->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    leases.push_back(std::move(*lease));
  }
  for (auto& lease : leases) {
    auto stmt = lease->prepare("SELECT count(*), count(v) FROM t");
    ASSERT_TRUE(stmt.has_value()) << stmt.error();
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->columnText(0), "3");
    EXPECT_EQ(stmt->columnText(1), "2");
  }
}

TEST_F(EncryptedFile, AWrongKeyOpensButTheFirstQueryFails) {
  auto db = SqliteDB::open(plain_ + ".enc", std::string("other"));
  ASSERT_TRUE(db.has_value());
  auto first = count(**db);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "file is not a database");
}

TEST_F(EncryptedFile, ThePlainSourceNeedsNoKey) {
  auto db = SqliteDB::open(plain_, std::nullopt);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(count(**db).value(), "3");
}

// A stored value reads as its decimal text; a REAL as the shortest digits that read back
// exactly, never in exponent form.
TEST(ColumnText, ValuesReadAsTheirDecimalText) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  Connection conn(db);
  const struct {
    const char* expr;
    const char* text;
  } cases[] = {
      {"1234567.5", "1234567.5"},
      {"0.00005", "0.00005"},
      {"-5e-7", "-0.0000005"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"3.0", "3"},
      {"1e21", "1000000000000000000000"},
      {"55.75", "55.75"},
      {"7700000000000", "7700000000000"},  // INTEGER
      {"'0077'", "0077"},
      {"NULL", ""},
  };
  for (const auto& c : cases) {
    auto stmt = conn.prepare(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(stmt) << stmt.error();
    ASSERT_TRUE(stmt->step().value_or(false)) << c.expr;
    EXPECT_EQ(stmt->columnText(0), c.text) << c.expr;
  }
  sqlite3_close(db);
}
