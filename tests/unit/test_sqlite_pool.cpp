#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include VEMORA_SQLITE_HEADER

#include "core/sqlite.h"
#include "regions/encrypt_mode.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

// A plain database with one table of three rows, and its encrypted copy.
class EncryptedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTemporaryDirectory("vemora-pool-");
    fs::create_directories(dir_ / "next");
    plain_ = (dir_ / "gar_1.sqlite").string();
    makeEncrypted(plain_, "('a'),('b'),(NULL)");
    // The same region once more, as a later copy: other rows, and a salt of its own.
    next_ = (dir_ / "next" / "gar_1.sqlite").string() + ".enc";
    makeEncrypted((dir_ / "next" / "gar_1.sqlite").string(), "('a'),('b'),('c'),('d'),('e')");
  }
  static void makeEncrypted(const std::string& plain, const std::string& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(plain.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("CREATE TABLE t(v TEXT); INSERT INTO t VALUES " + rows).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(runEncryptMode({plain, "secret"}), 0);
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

  static std::vector<std::string> countEach(std::vector<ConnectionLease>& leases) {
    std::vector<std::string> counts;
    for (auto& lease : leases) {
      auto stmt = lease->prepare("SELECT count(*) FROM t");
      auto row = stmt ? stmt->step() : std::unexpected(stmt.error());
      counts.push_back(row ? stmt->columnText(0) : row.error());
    }
    std::sort(counts.begin(), counts.end());
    return counts;
  }

  static std::vector<ConnectionLease> leaseMany(SqliteDB& db, int n) {
    std::vector<ConnectionLease> leases;
    for (int i = 0; i < n; ++i) {
      auto lease = db.acquire();
      EXPECT_TRUE(lease.has_value()) << lease.error();
      if (lease) leases.push_back(std::move(*lease));
    }
    return leases;
  }

  // Writes `bytes` over the file's content in place, so open connections see them too.
  static void overwriteInPlace(const std::string& path, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir_;
  std::string plain_;
  std::string next_;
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

// A download renames a new copy onto the open file's path: connections opened before read the
// old copy to their end, every connection opened after reads the new one with its own salt.
TEST_F(EncryptedFile, ConnectionsMadeAfterTheFileWasReplacedReadTheNewCopy) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows replaces no file that a connection holds open";
#endif
  std::string path = plain_ + ".enc";
  auto db = SqliteDB::open(path, std::string("secret"));
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto warm = leaseMany(**db, 2);  // two connections in the pool, the key derived
    EXPECT_EQ(countEach(warm), (std::vector<std::string>{"3", "3"}));
  }
  fs::rename(next_, path);
  auto leases = leaseMany(**db, 3);
  EXPECT_EQ(countEach(leases), (std::vector<std::string>{"3", "3", "5"}));
}

// A connection whose statement failed because of the file (here: not a database for a moment)
// is closed instead of pooled; the next lease reads the file afresh.
TEST_F(EncryptedFile, AConnectionThatFailedOnTheFileIsNotReused) {
  std::string path = plain_ + ".enc";
  std::string good = readAll(path);
  auto db = SqliteDB::open(path, std::string("secret"));
  ASSERT_TRUE(db.has_value()) << db.error();
  ASSERT_EQ(count(**db).value(), "3");
  overwriteInPlace(path, std::string(good.size(), 'x'));
  EXPECT_EQ(count(**db).error(), "file is not a database");
  overwriteInPlace(path, good);
  auto again = count(**db);
  EXPECT_EQ(again.value_or(again.error()), "3");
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

// A burst opens no more connections than the bound: the rest wait for one to come back, and
// give up with "database busy" (or when their client goes) once the wait is over.
TEST_F(EncryptedFile, ABurstWaitsForTheBoundedConnectionsThenIsToldBusy) {
  using namespace std::chrono_literals;
  auto db = SqliteDB::open(plain_, std::nullopt, PoolLimits{.maxOpen = 2, .wait = 300ms});
  ASSERT_TRUE(db.has_value()) << db.error();
  auto held = leaseMany(**db, 2);
  auto refused = (*db)->acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kDatabaseBusyText);

  CancelToken gone;
  gone.cancel();
  auto cancelled = (*db)->acquire(&gone);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "interrupted");

  // A connection given back within the wait goes to the one waiting.
  auto waiting = std::async(std::launch::async, [&] { return count(**db); });
  std::this_thread::sleep_for(50ms);
  held.pop_back();
  auto served = waiting.get();
  EXPECT_EQ(served.value_or(served.error()), "3");
}
