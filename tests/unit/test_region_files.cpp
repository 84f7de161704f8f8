// Region files: naming, the catalogue pattern, the smallest code, the start-up choice, the
// search directories, lookups with unsafe codes and the code of the active file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include VEMORA_SQLITE_HEADER

#include "core/platform.h"
#include "core/utf8_path.h"
#include "regions/region_database.h"
#include "regions/region_files.h"
#include "temporary_directory.h"
#include "captured_log.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

// An empty directory per test; the working directory is restored afterwards.
class RegionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    dir_ = makeTemporaryDirectory("vemora-regions-");
  }
  void TearDown() override {
    // Tests may have moved into dir_, and Windows does not remove a directory that is some
    // process's working directory, so the old one is restored first.
    fs::current_path(cwd_);
    fs::remove_all(dir_);
  }

  // The path of `relative` ("a/b") in the directory, with the system's separators, as the
  // lookups give it.
  fs::path at(const fs::path& relative) const { return fs::path(dir_ / relative).make_preferred(); }

  // Creates missing parent directories and returns the full path in the form the lookups return,
  // so results can be compared as text. The content is a single letter: such files serve for name
  // lookups, not for opening as a database.
  fs::path touch(const fs::path& relative) {
    fs::path p = at(relative);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }

  fs::path mkdir(const fs::path& relative) {
    fs::create_directories(at(relative));
    return at(relative);
  }

  fs::path dir_;
  fs::path cwd_;
};

}  // namespace

TEST(RegionFileName, CataloguePattern) {
  struct Case {
    const char* name;
    const char* code;  // nullptr: not a region file
  } cases[] = {
      {"gar_77.sqlite", "77"},
      {"gar_05.sqlite.enc", "05"},
      {"gar_7.sqlite", "7"},
      {"gar_77.sqlite.sha256", nullptr},
      {"gar_77.sqlite.tmp", nullptr},
      {"gar_77.sqlite.enc.tmp", nullptr},
      {"GAR_77.SQLITE", nullptr},
      {"gar_77.SQLITE", nullptr},
      {"gar_77.sqlite.ENC", nullptr},
      {"gar_.sqlite", nullptr},
      {"gar_7a.sqlite", nullptr},
      {"gar_-1.sqlite", nullptr},
      {"gar_+1.sqlite", nullptr},
      {"gar_7 .sqlite", nullptr},
      {"gar_\u0667.sqlite", nullptr},  // a digit, but not an ASCII one
      {"xgar_77.sqlite", nullptr},
      {"gar_77.db", nullptr},
      {"gar_77.enc", nullptr},
  };
  for (const auto& c : cases) {
    std::string code;
    // The code comes back through the second argument, digits as written: "gar_05.sqlite.enc"
    // gives "05", not 5. It is compared only after a match.
    bool matched = matchRegionFileName(c.name, code);
    EXPECT_EQ(matched, c.code != nullptr) << c.name;
    if (matched && c.code) {
      EXPECT_EQ(code, c.code) << c.name;
    }
  }
}

TEST(RegionFileName, EncryptedOrPlainByThePathAlone) {
  struct Case {
    const char* path;
    bool encrypted;
  } cases[] = {
      {"/r/gar_77.sqlite.enc", true}, {"/r/gar_77.sqlite.ENC", true}, {"gar_77.Enc  ", true},
      {"x.enc\u00a0", true},          {"/r/gar_77.sqlite", false},   {"/r/gar_77.enc.sqlite", false},
      {"/r/enc", false},              {"", false},
  };
  // No file is created for these paths. White space at the end, a no-break space included, is
  // ignored and the ending may be in any letter case, but it must be ".enc" with its dot and stand
  // last: "gar_77.enc.sqlite" is plain.
  for (const auto& c : cases) EXPECT_EQ(isEncryptedRegionPath(c.path), c.encrypted) << c.path;
}

TEST(RegionFileName, CodeOfAPath) {
  struct Case {
    const char* path;
    const char* code;
  } cases[] = {
      {"/r/gar_77.sqlite.enc", "77"}, {"/r/GAR_05.SQLITE", "05"}, {"/r/gar_77.sqlite.ENC", "77"},
      {"gar_77", "77"},               {"/r/gar_50.enc", "50"},   {"/r/gar_ 7 .sqlite", "7"},
      {"/r/region.db", ""},           {"", ""},                  {"/r/x_gar_77.sqlite", ""},
      {"/gar_1/gar_2.sqlite", "2"},
  };
  // This reading is looser than the catalogue pattern: it accepts any letter case, a missing
  // extension and blanks around the digits. It looks at the last part of the path alone, so
  // "/gar_1/gar_2.sqlite" gives "2".
  for (const auto& c : cases) EXPECT_EQ(regionCodeOfPath(c.path), c.code) << c.path;

  RegionStore store;
  // The active code is derived from the stored path; the file need not exist, and an empty path
  // means no active region.
  store.sqlitePath = "/somewhere/gar_77.sqlite.enc";
  EXPECT_EQ(activeRegionCode(store), "77");
  store.sqlitePath.clear();
  EXPECT_EQ(activeRegionCode(store), "");
}

TEST_F(RegionFilesTest, SmallestCodeInName) {
  touch("gar_77.sqlite");
  touch("gar_05.sqlite.enc");
  touch("gar_5.sqlite");
  EXPECT_EQ(smallestRegionCodeInCatalog(dir_.string()), "05");  // numeric 5, first in name order

  // None of these is a region file, however small its number.
  touch("gar_1.sqlite.sha256");
  touch("gar_2.sqlite.tmp");
  touch("GAR_3.SQLITE");
  // The name fits the pattern and 4 is smaller than 5, but a directory is not a region file.
  mkdir("gar_4.sqlite");
  touch("gar_99999999999999999999999.sqlite");  // too large to parse
  EXPECT_EQ(smallestRegionCodeInCatalog(dir_.string()), "05");

  touch("gar_005.sqlite");  // also 5, and earlier in name order
  // The blanks and the trailing slash around the directory are tolerated. Three names now parse to
  // 5, and "gar_005" sorts before "gar_05" and "gar_5".
  EXPECT_EQ(smallestRegionCodeInCatalog(" " + dir_.string() + "/ "), "005");
}

TEST_F(RegionFilesTest, SmallestCodeOfNothing) {
  // An empty directory, a missing one, an empty path and a path to a file all give an empty code,
  // without an exception.
  EXPECT_EQ(smallestRegionCodeInCatalog(dir_.string()), "");
  EXPECT_EQ(smallestRegionCodeInCatalog((dir_ / "missing").string()), "");
  EXPECT_EQ(smallestRegionCodeInCatalog(""), "");
  EXPECT_EQ(smallestRegionCodeInCatalog(touch("gar_1.sqlite").string()), "");  // a file, not a directory
}

TEST_F(RegionFilesTest, StartupFile) {
  fs::path enc = touch("regions/gar_77.sqlite.enc");
  touch("regions/gar_77.sqlite");
  fs::path smallest = touch("regions/gar_50.sqlite");
  touch("gar_12.sqlite");  // outside the regions directory: never a start-up file
  std::string regions = (dir_ / "regions").string();
  struct Case {
    const char* name;
    std::string regionsDir, activeRegion, want;
  } cases[] = {
      {"encrypted wins over plain", regions, "77", enc.string()},
      {"trimmed code", regions, " 77 ", enc.string()},
      {"no code: the smallest", regions, "", smallest.string()},
      {"configured code without a file: none, no fallback", regions, "60", ""},
      {"only the regions directory is searched", regions, "12", ""},
      {"code with a separator", regions, "../gar_12", ""},
      {"no regions directory", "", "77", ""},
  };
  for (const auto& c : cases) {
    EnvSettings s;
    s.ActiveRegion = c.activeRegion;
    // A configured code is binding: "60" has no file and yields nothing, though 50 and 77 are
    // there. The smallest code is chosen only when the setting is empty.
    EXPECT_EQ(startupSQLiteLogicalPath(c.regionsDir, s), c.want) << c.name;
  }
}

TEST_F(RegionFilesTest, AbsDirIfExists) {
  mkdir("a/b");
  touch("a/file");
  // The relative inputs are resolved against the working directory, which therefore has to be
  // dir_, while the answers are absolute.
  fs::current_path(dir_);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a", at("a").string()},
      {" a/b/ \u00a0", at("a/b").string()},
      {"a//b/../b/./", at("a/b").string()},
      {(dir_ / "a/").string(), at("a").string()},
      {"a/file", ""},
      {"missing", ""},
      {"  ", ""},
  };
  // "a//b/../b/./" shrinks step by step: the double slash becomes one, "b/.." cancels out, and
  // "./" goes with the trailing slash, leaving "a/b". A file or a blank text gives an empty
  // result.
  for (const auto& c : cases) EXPECT_EQ(absDirIfExists(c.in), c.want) << c.in;
}

TEST_F(RegionFilesTest, DirectoryOrderDominatesNameOrder) {
  fs::path plainFirst = touch("one/gar_77.sqlite");
  touch("two/gar_77.sqlite.enc");
  mkdir("zero/gar_77.sqlite.enc");  // a directory with the file's name does not count
  std::vector<std::string> dirs = {(dir_ / "missing").string(), (dir_ / "zero").string(), (dir_ / "one").string(),
                                   (dir_ / "two").string()};
  // The names list the encrypted form first, yet the plain file wins: all names are tried in one
  // directory before the next is visited, and "one" comes before "two".
  EXPECT_EQ(findArtifactInDirs(dirs, regionFileNamesForActivate("77")), plainFirst.string());
  // With no names to look for, nothing is found, whatever the directories hold.
  EXPECT_EQ(findArtifactInDirs(dirs, {}), "");
}

TEST_F(RegionFilesTest, LookupsOfAStore) {
  fs::path plainInRegions = touch("regions/gar_50.sqlite");
  touch("work/gar_50.sqlite.enc");
  fs::path enc77 = touch("regions/gar_77.sqlite.enc");
  fs::path plain77 = touch("regions/gar_77.sqlite");
  // The working directory is searched as well as regionsDir, so the encrypted file for 50 placed
  // here is a real competitor.
  fs::current_path(dir_ / "work");
  RegionStore store;
  store.regionsDir = (dir_ / "regions").string();

  // A plain file in the regions directory wins over an encrypted one in the working directory.
  EXPECT_EQ(findLocalRegionFileForActivate(store, " 50 "), plainInRegions.string());
  EXPECT_EQ(findLocalRegionFileForActivate(store, "77"), enc77.string());
  // The last argument picks the form: true finds the encrypted file and false the plain one, where
  // activation prefers the encrypted one by itself.
  EXPECT_EQ(findLocalRegionFileForList(store, "77", true), enc77.string());
  EXPECT_EQ(findLocalRegionFileForList(store, "77", false), plain77.string());
  EXPECT_EQ(findLocalRegionFileForActivate(store, "  "), "");
  EXPECT_EQ(findLocalRegionFileForList(store, "", true), "");
  // The code must match the whole number: "7" does not find the files of 77.
  EXPECT_EQ(findLocalRegionFileForActivate(store, "7"), "");
}

TEST_F(RegionFilesTest, CodesThatAreNotNamesFindNothing) {
  // Each code below would name an existing file if it were joined to a directory as is.
  touch("regions/gar_sub/gar_77.sqlite");
  touch("regions/50.sqlite");
  // Makes gar_77 a directory, so that "regions/gar_77/../50.sqlite", which the code "77/../50"
  // would produce, leads to the existing 50.sqlite.
  touch("regions/gar_77/placeholder");
  // On Windows the backslash is a separator and this creates 7.sqlite inside a directory gar_7;
  // elsewhere it is one file with a backslash in its name. Either way the code "7\7" would hit it.
  touch("regions/gar_7\\7.sqlite");
  touch("regions/gar_7..7.sqlite");
  touch("gar_77.sqlite");
  RegionStore store;
  store.regionsDir = (dir_ / "regions").string();
  // Relative lookups start here, so "../gar_77" and the others are tried against the working
  // directory too.
  fs::current_path(dir_ / "regions");
  for (const char* code : {"sub/gar_77", "77/../50", "7\\7", "7..7", "../gar_77", "..", "/", "\\"}) {
    // The refusal happens where names are built: a bad code gives no names at all, and the lookups
    // must come back empty as well.
    EXPECT_TRUE(regionFileNamesForActivate(code).empty()) << code;
    EXPECT_EQ(findLocalRegionFileForActivate(store, code), "") << code;
    EXPECT_EQ(findLocalRegionFileForList(store, code, true), "") << code;
    EXPECT_EQ(findLocalRegionFileForList(store, code, false), "") << code;
  }
  // An ordinary code keeps its leading zero and gives two names, the encrypted one first, which is
  // what makes it win within a directory.
  EXPECT_EQ(regionFileNamesForActivate("07"), (std::vector<std::string>{"gar_07.sqlite.enc", "gar_07.sqlite"}));
}

TEST_F(RegionFilesTest, SearchDirectoriesWithoutDuplicates) {
  fs::path regions = mkdir("regions");
  fs::path other = mkdir("other");
  std::string exeDir = executablePath().parent_path().string();
  // If the test program lay in the regions directory, its entry would merge with the others and
  // the expected lists below would be one shorter.
  ASSERT_NE(exeDir, regions.string());
  fs::current_path(regions);

  RegionStore store;
  // The "/./" at the end checks that paths are normalised before they are compared; as raw text
  // this would count as another directory.
  store.regionsDir = regions.string() + "/./";
  store.sqlitePath = (regions / "gar_77.sqlite").string();
  // Regions directory, open file's directory and working directory are one directory here.
  EXPECT_EQ(regionArtifactSearchDirs(store), (std::vector<std::string>{regions.string(), exeDir}));

  // A missing regions directory is left out, and the directory of the open file moves to the
  // front, followed by the working directory and the program's own.
  store.regionsDir = (dir_ / "missing").string();
  store.sqlitePath = (other / "gar_77.sqlite").string();
  EXPECT_EQ(regionArtifactSearchDirs(store), (std::vector<std::string>{other.string(), regions.string(), exeDir}));

  store.regionsDir = other.string();
  store.sqlitePath.clear();  // "." stands for the working directory
  EXPECT_EQ(regionArtifactSearchDirs(store), (std::vector<std::string>{other.string(), regions.string(), exeDir}));
}

namespace {

// Writes a one-table database, encrypted with `key` when one is given.
void makeDatabase(const fs::path& path, const char* key) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(utf8Text(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  if (key) {
    // The key has to be set before the first statement, since that statement writes the pages; set
    // later, it would not cover them.
    ASSERT_EQ(sqlite3_key_v2(db, "main", key, static_cast<int>(std::strlen(key))), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (42);", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before returning, so the file is complete when the test copies it under other names.
  sqlite3_close_v2(db);
}

// The first value of "SELECT x FROM t" on a new connection, or the engine's error text.
std::string firstValue(SqliteDB& db) {
  auto lease = db.acquire();
  // Failures become text as well, so the caller compares one string. The prefix tells a failed
  // connection from a failed query, whose engine message is returned bare.
  if (!lease) return "acquire: " + lease.error();
  auto stmt = (*lease)->prepare("SELECT x FROM t");
  if (!stmt) return stmt.error();
  auto row = stmt->step();
  if (!row) return row.error();
  // A step that succeeds may still yield false, which means the table has no row.
  return *row ? stmt->columnText(0) : "no row";
}

}  // namespace

TEST_F(RegionFilesTest, OpeningKeysByThePathAndReadsNothing) {
  makeDatabase(dir_ / "gar_77.sqlite.enc", "region-key");
  // Both copies hold the same encrypted bytes as the first file, so any difference in the results
  // comes from the name alone.
  fs::copy_file(dir_ / "gar_77.sqlite.enc", dir_ / "gar_78.sqlite.ENC");
  fs::copy_file(dir_ / "gar_77.sqlite.enc", dir_ / "gar_79.sqlite");
  makeDatabase(dir_ / "gar_50.sqlite", nullptr);
  // Large enough to be read as database pages, but without a valid SQLite header.
  std::ofstream(dir_ / "gar_60.sqlite") << std::string(8192, 'x');
  struct Case {
    const char* name;
    const char* key;
    const char* first;  // result of the first query
  } cases[] = {
      {"gar_77.sqlite.enc", "region-key", "42"},
      {"gar_78.sqlite.ENC", "region-key", "42"},      // any letter case of ".enc" is keyed
      {"gar_77.sqlite.enc", "another-key", "file is not a database"},
      {"gar_79.sqlite", "region-key", "file is not a database"},  // plain name: opened without a key
      {"gar_50.sqlite", "region-key", "42"},
      {"gar_60.sqlite", "region-key", "file is not a database"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // Opening succeeds even with a wrong key or a damaged file: the expected errors carry no
    // "open: " prefix, so they arise at the first query.
    auto db = openSQLite((dir_ / c.name).string(), c.key);
    std::string first = db ? firstValue(**db) : "open: " + db.error();
    std::string log = capturedLog();
    EXPECT_EQ(first, c.first) << c.name << " with " << c.key;
    // Every log line is ours; the engine writes none of its own.
    EXPECT_EQ(log, "") << c.name << " with " << c.key;
  }
}

TEST_F(RegionFilesTest, RequireOpenDBAnswers503WithoutADatabase) {
  RegionStore store;
  std::string wire;
  ResponseWriter w([&wire](std::string_view bytes) {
    wire.append(bytes);
    return true;
  });
  // False means the 503 answer has already been written, so a handler just returns and adds
  // nothing of its own.
  EXPECT_FALSE(requireOpenDB(store, w));
  w.finish(true);
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 503 ")) << wire;
  EXPECT_NE(wire.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n\r\n{\"error\":\"database unavailable\"}\n")) << wire;

  makeDatabase(dir_ / "gar_50.sqlite", nullptr);
  store.db = std::move(*openSQLite((dir_ / "gar_50.sqlite").string(), ""));
  // With a database open the check must not touch the response: started() stays false and the
  // caller is still free to choose status and headers.
  ResponseWriter untouched([](std::string_view) { return true; });
  EXPECT_TRUE(requireOpenDB(store, untouched));
  EXPECT_FALSE(untouched.started());
}

TEST_F(RegionFilesTest, RegionsDirStateAndItsWords) {
  fs::create_directory(dir_ / "regions");
  std::ofstream(dir_ / "file") << "x";
  // The table uses relative names, which exist only with dir_ as the working directory.
  fs::current_path(dir_);
  struct Case {
    const char* path;
    RegionsDirState want;
    const char* words;
  } cases[] = {
      {" regions ", RegionsDirState::Usable, ""},
      {"no-such", RegionsDirState::Missing, "Каталог регионов «no-such» не существует"},
      {"  ", RegionsDirState::Missing, "Каталог регионов «» не существует"},
      {"file", RegionsDirState::NotDirectory, "Каталог регионов «file» — это файл, а не каталог"},
      // Below a file nothing can exist: missing, and creating it is what fails.
      {"file/below", RegionsDirState::Missing, "Каталог регионов «file/below» не существует"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regionsDirStateOf(c.path), c.want) << c.path;
    // The text quotes the trimmed path, so a blank setting appears as empty quotation marks. A
    // usable directory gives an empty text.
    EXPECT_EQ(regionsDirFaultText(c.path, regionsDirStateOf(c.path)), c.words) << c.path;
  }
}

TEST(ConfiguredRegionsDir, TheSettingsNameItElseStartUpsChoice) {
  SettingsStore settings;
  RegionStore store;
  store.regionsDir = "/chosen/at/start";
  // The configured path wins with its blanks trimmed. It is returned without a check that it
  // exists; judging its state is a separate step.
  settings.env.RegionsDir = " /named ";
  EXPECT_EQ(configuredRegionsDir(settings, store), "/named");
  // A setting of blanks counts as not set, so the directory chosen at start-up applies.
  settings.env.RegionsDir = " ";
  EXPECT_EQ(configuredRegionsDir(settings, store), "/chosen/at/start");
}
