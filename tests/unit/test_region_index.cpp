#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <tuple>

#include "captured_log.h"
#include "query/house_payload.h"
#include "query/region_index_keeper.h"
#include "query/sql_like.h"
#include "region_index_differential.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

class RegionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTemporaryDirectory("vemora-index-"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<SqliteDB> writeRegion(differential::Shape shape, uint32_t seed, const std::string& name) {
    std::mt19937 rng(seed);
    differential::Pick pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::string path = (dir_ / name).string();
    differential::writeRandomRegion(path, shape, pick);
    auto db = SqliteDB::open(path, std::nullopt);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  fs::path dir_;
};

// Random searches on random regions of every shape: the index's answer is the statement's,
// byte for byte, and the index answers nearly all of them itself.
TEST_F(RegionIndexTest, AnswersAreTheStatementsBytes) {
  using differential::Shape;
  for (Shape shape : {Shape::Typed, Shape::Indexed, Shape::Untyped, Shape::Swapped}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << " seed " << seed);
      auto db = writeRegion(shape, seed, "gar_" + std::to_string(static_cast<int>(shape)) + std::to_string(seed) + ".sqlite");
      auto lease = db->acquire();
      ASSERT_TRUE(lease.has_value());
      auto index = RegionIndex::build(**lease, CancelToken());
      ASSERT_TRUE(index.has_value()) << index.error().text;
      std::mt19937 rng(seed * 7919);
      differential::Pick pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      int answered = 0, nonEmpty = 0;
      for (int n = 0; n < 1500; ++n) {
        SearchInput in = differential::pickSearch(pick);
        if (searchLacksRequired(in)) continue;
        ASSERT_EQ(differential::compareAnswers(**lease, **index, in), "");
        if (auto body = searchByIndex(**index, in)) {
          ++answered;
          nonEmpty += *body != "[]";
        }
      }
      EXPECT_GT(answered, 1000);
      EXPECT_GT(nonEmpty, 150);
    }
  }
}

// Under the file's own indexes that order equal keys otherwise (descending, or by a further
// column), the statements give rows that tie in ORDER BY in that order; the index keeps the
// stored order. Everything else is the same: the rows of each run of ties, and rows of the
// run a limit cuts.
TEST_F(RegionIndexTest, UnderTheFilesOwnIndexesOnlyTiesComeInAnotherOrder) {
  using differential::Shape;
  int reordered = 0;
  for (Shape shape : {Shape::DescIndexed, Shape::WideIndexed}) {
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << " seed " << seed);
      auto db = writeRegion(shape, seed, "gar_" + std::to_string(static_cast<int>(shape)) + std::to_string(seed) + ".sqlite");
      auto lease = db->acquire();
      auto index = RegionIndex::build(**lease, CancelToken());
      ASSERT_TRUE(index.has_value()) << index.error().text;
      std::mt19937 rng(seed * 104729);
      differential::Pick pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
      for (int n = 0; n < 1500; ++n) {
        SearchInput in = differential::pickSearch(pick);
        if (searchLacksRequired(in)) continue;
        ASSERT_EQ(differential::compareModuloTies(**lease, **index, in), "");
        auto byIndex = searchByIndex(**index, in);
        reordered += byIndex && *byIndex != searchByStatement(**lease, in).value_or("");
      }
    }
  }
  EXPECT_GT(reordered, 0);
}

// The statement still answers what the index cannot model: a real-number literal against a
// numeric column, and a LIKE pattern longer than the database accepts.
TEST_F(RegionIndexTest, LeavesToTheStatementWhatOnlyTheDatabaseJudges) {
  auto db = writeRegion(differential::Shape::Typed, 1, "gar_50.sqlite");
  auto lease = db->acquire();
  auto index = RegionIndex::build(**lease, CancelToken());
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE((*index)->searchStreet("", "3.0", "л").has_value());
  EXPECT_FALSE((*index)->searchCity("", std::string(50000, 'a')).has_value());
  EXPECT_TRUE((*index)->searchStreet("", "3", "л").has_value());
}

TEST_F(RegionIndexTest, RefusesWhatItCannotModel) {
  struct Case {
    const char* schema;
    const char* reason;
  };
  const Case cases[] = {
      {"CREATE TABLE gar_data_city(region_code TEXT, city_object_id INTEGER, city_type_name TEXT, "
       "city_name TEXT COLLATE NOCASE)",
       "collation"},
      {"CREATE TABLE c(region_code, city_object_id, city_type_name, city_name); "
       "CREATE VIEW gar_data_city AS SELECT * FROM c",
       "not a plain table"},
      {"CREATE TABLE gar_data_city(region_code, city_object_id, city_type_name, city_name); "
       "INSERT INTO gar_data_city VALUES ('50', 1.5, 'г', 'Москва')",
       "real number"},
      // ANY keeps the text '1234570' a text: the integer 1234570 is not equal to it.
      {"CREATE TABLE gar_data_city(region_code TEXT, city_object_id ANY, city_type_name TEXT, city_name TEXT) "
       "STRICT; INSERT INTO gar_data_city VALUES ('50', 1234570, 'г', 'Москва')",
       "STRICT"},
      // UTF-16 texts order as UTF-16 bytes: 'А' (10 04) before 'z' (7A 00) in UTF-16LE.
      {"PRAGMA encoding = 'UTF-16le'; "
       "CREATE TABLE gar_data_city(region_code TEXT, city_object_id INTEGER, city_type_name TEXT, city_name TEXT)",
       "UTF-16"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = (dir_ / ("refused" + std::to_string(n++) + ".sqlite")).string();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, c.schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    auto db = SqliteDB::open(path, std::nullopt);
    auto lease = (*db)->acquire();
    auto index = RegionIndex::build(**lease, CancelToken());
    ASSERT_FALSE(index.has_value());
    EXPECT_TRUE(index.error().unmodelled);
    EXPECT_NE(index.error().text.find(c.reason), std::string::npos) << index.error().text;
  }
}

// LIKE against the database's own, on texts that exercise its corners.
TEST(SqlLike, MatchesTheDatabase) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ? LIKE ?", -1, &st, nullptr), SQLITE_OK);
  const char* texts[] = {"", "a", "A", "ab", "Ленина", "ленина", "ЁЛКА", "ёлка", "a_b", "a%b", "x\xff", "\xd0",
                         "\xc0\x80", "\xed\xa0\x80", "ß", "aßb", "1/2", "İ", "i", "ЛЕН"};
  const char* patterns[] = {"%", "_", "%_%", "__", "%a%", "%A%", "%Л%", "%л%", "%ё%", "%Ё%", "a_b", "a\\_b", "%%b",
                            "_%_", "%\xff%", "%_\xff", "%\xd0%", "%_%_%_%", "%ß%", "%i%", "Л%", "%н_н%", "%b"};
  for (const char* text : texts) {
    for (const char* pattern : patterns) {
      sqlite3_bind_text(st, 1, text, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, pattern, -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlLike(pattern, text), sqlite3_column_int(st, 0) == 1) << "'" << text << "' LIKE '" << pattern << "'";
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(HousePayload, GivesBackClassAndText) {
  const std::pair<ValueClass, std::string> cases[] = {
      {ValueClass::Null, ""},
      {ValueClass::Integer, "0"},
      {ValueClass::Integer, "-9223372036854775808"},
      {ValueClass::Integer, "1234567"},
      {ValueClass::Text, "0a1b2c3d-0000-4000-8000-000000001000"},
      {ValueClass::Text, "0A1B2C3D-0000-4000-8000-000000001000"},
      {ValueClass::Text, "0a1b2c3d-0000-4000-8000-00000000100"},
      {ValueClass::Text, "42"},
      {ValueClass::Text, "042"},
      {ValueClass::Text, "0"},
      {ValueClass::Text, "1234567890123456789"},
      {ValueClass::Text, ""},
      {ValueClass::Text, std::string("a\0b", 3)},
  };
  std::string packed;
  for (const auto& [cls, text] : cases) appendHousePayload(packed, cls, text);
  size_t at = 0;
  for (const auto& [cls, text] : cases) {
    std::string read;
    EXPECT_EQ(readHousePayload(packed, at, read), cls);
    EXPECT_EQ(read, text);
  }
  EXPECT_EQ(at, packed.size());
}

// The keeper builds in the background and reports the index on one log line; dropping it
// during a build abandons the build at once.
TEST_F(RegionIndexTest, KeeperBuildsInTheBackgroundAndLogsWhatItCosts) {
  auto db = writeRegion(differential::Shape::Typed, 2, "gar_50.sqlite");
  ::testing::internal::CaptureStderr();
  {
    RegionIndexKeeper keeper(*db, "50");
    keeper.waitUntilSettled();
    EXPECT_NE(keeper.ready(), nullptr);
  }
  std::string log = capturedLog();
  EXPECT_TRUE(std::regex_search(log, std::regex("индекс региона 50: 400 домов, \\d+ МБ, \\d+\\.\\d с\n"))) << log;
}

TEST_F(RegionIndexTest, DroppingTheKeeperAbandonsTheBuild) {
  // Enough rows that a build cannot end before the drop; a build that ran to its end would log.
  std::string path = (dir_ / "gar_51.sqlite").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string sql = differential::schemaOf(differential::Shape::Typed) +
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                    "INSERT INTO gar_data_erp SELECT '51', i % 1000, i % 77, i, NULL, i % 300, NULL, NULL FROM n;";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto db = SqliteDB::open(path, std::nullopt);
  ::testing::internal::CaptureStderr();
  auto keeper = std::make_unique<RegionIndexKeeper>(**db, "51");
  keeper.reset();
  EXPECT_EQ(capturedLog(), "");
}

}  // namespace
