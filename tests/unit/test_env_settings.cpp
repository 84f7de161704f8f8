// The settings file: parsing, defaults, layering of environment and file values, the
// provider and boolean rules, writing, and the regions-directory normalisation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <latch>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "core/platform.h"
#include "core/text.h"
#include "regions/activation_api.h"
#include "settings/env_settings.h"
#include "settings/settings_api.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode, so line ends arrive as they are stored and a comparison with the expected
// text is exact on Windows too.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keeps an unset variable, nullopt, apart from one set to the empty text, which the tests and the
// restoring in TearDown both rely on.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Clears the thirteen setting variables for the test and puts the caller's values back after
// it, so the developer's own environment cannot change a result. Also gives each test an
// empty directory and restores the working directory.
class EnvSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& f : kSettingFields) {
      // The old value is recorded before the variable is unset; nullopt records that it was not
      // set at all.
      saved_[f.envKey] = envValue(f.envKey);
      unsetEnvironmentValue(f.envKey);
    }
    for (const char* extra : {"VEMORA_TEST_VAR"}) {
      saved_[extra] = envValue(extra);
      unsetEnvironmentValue(extra);
    }
    cwd_ = fs::current_path();
    dir_ = makeTemporaryDirectory("vemora-env-");
  }

  void TearDown() override {
    // The working directory is restored first, because a test may have moved into dir_ and Windows
    // does not remove a directory that is in use as the current one.
    fs::current_path(cwd_);
    fs::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is unset again, not set to an empty text, which could
      // count as a value for whatever runs next in this process.
      if (value) {
        setEnvironmentValue(name, *value);
      } else {
        unsetEnvironmentValue(name);
      }
    }
  }

  // Writes the same .env again on each call, so one test can load several texts in turn, with
  // nothing of the former text left.
  EnvSettings loadText(std::string_view text) {
    writeFile(dir_ / ".env", text);
    return loadEnvSettings((dir_ / ".env").string());
  }

  fs::path dir_;
  fs::path cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The values are given by position, so they depend on the order in which EnvSettings declares its
// members. The blanks in " yes " are there on purpose: saving must trim them.
EnvSettings sampleSettings() {
  return {":9000", "/data/regions", "77",  "http://erp.local/api", "k3y", "3.19", "60",
          "500",   "osm",           "false", "yk",                   "2.5", " yes "};
}

}  // namespace

// Each case names by a member pointer the one field it looks at. Where a line is not understood,
// that field must hold the built-in address, which shows that the line was skipped and not read in
// part. Reading checks no values: 3.18 and "soon" come back as written.
TEST_F(EnvSettingsTest, ParsesLinesOfTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string EnvSettings::*field;
    std::string want;
  } cases[] = {
      {"blanks around key, '=' and value; double quotes", "  ADDR  =  \":9000\"  \n", &EnvSettings::Addr, ":9000"},
      {"quotes of both kinds in any number", "OSM_DELAY=\"'2.5'\"\n", &EnvSettings::OSMDelay, "2.5"},
      {"white space inside quotes stays", "ERP_KEY=\" a b \"\n", &EnvSettings::ERPKey, " a b "},
      {"a trailing comment is part of the value", "ERP_URL=http://x # main\n", &EnvSettings::ERPURL,
       "http://x # main"},
      {"only the first '=' splits", "ERP_KEY=a=b==\n", &EnvSettings::ERPKey, "a=b=="},
      {"'export' before the key", "export ADDR=:9000\n", &EnvSettings::Addr, kDefaultListenAddr},
      {"lower-case key", "addr=:9000\n", &EnvSettings::Addr, kDefaultListenAddr},
      {"line beginning with '='", "=:9000\n", &EnvSettings::Addr, kDefaultListenAddr},
      {"line without '='", "ADDR :9000\n", &EnvSettings::Addr, kDefaultListenAddr},
      {"whole-line comment", "  # ADDR=:9000\n", &EnvSettings::Addr, kDefaultListenAddr},
      {"empty value replaces the default", "ADDR=\n", &EnvSettings::Addr, ""},
      {"only quotes is an empty value", "CSV_VERSION=\"\"\n", &EnvSettings::CSVVersion, ""},
      {"no validation when reading", "CSV_VERSION=3.18\n", &EnvSettings::CSVVersion, "3.18"},
      {"non-numeric number stays", "ERP_TIMEOUT_SEC=soon\n", &EnvSettings::ERPTimeoutSec, "soon"},
      {"a later line wins", "ADDR=:1\nADDR=:2\n", &EnvSettings::Addr, ":2"},
      {"Windows line ends", "ADDR=:1\r\nOSM_DELAY=3\r\n", &EnvSettings::OSMDelay, "3"},
      {"Windows line ends, first line", "ADDR=:1\r\nOSM_DELAY=3\r\n", &EnvSettings::Addr, ":1"},
      {"Unicode blanks are trimmed", "\u00a0ADDR\u2003=\u3000:9000\u00a0\n", &EnvSettings::Addr, ":9000"},
      {"a byte-order mark is not white space", "\xEF\xBB\xBF" "ADDR=:9000\nOSM_DELAY=2\n", &EnvSettings::Addr,
       kDefaultListenAddr},
      {"the line after a byte-order mark still reads", "\xEF\xBB\xBF" "ADDR=:9000\nOSM_DELAY=2\n",
       &EnvSettings::OSMDelay, "2"},
      {"no final line break", "MAX_PAGE_SIZE=50", &EnvSettings::MaxPageSize, "50"},
      {"unknown keys are ignored", "FOO=bar\nMAX_PAGE_SIZE=50\n", &EnvSettings::MaxPageSize, "50"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadText(c.text).*c.field, c.want) << c.name;
}

// The file does not exist and the fixture has cleared the variables, so what is left are the
// built-in values.
TEST_F(EnvSettingsTest, DefaultsAreTheBuiltInValues) {
  EnvSettings s = loadEnvSettings((dir_ / "missing.env").string());
  EXPECT_EQ(s.Addr, "127.0.0.1:8080");  // loopback unless an operator opens it up
  EXPECT_EQ(s.RegionsDir, "");
  EXPECT_EQ(s.ActiveRegion, "");
  EXPECT_EQ(s.CSVVersion, "3.17");
  EXPECT_EQ(s.ERPTimeoutSec, "300");
  EXPECT_EQ(s.MaxPageSize, "1000");
  EXPECT_EQ(s.GeocoderProvider, "yandex");
  EXPECT_EQ(s.GeocoderFallbackToYandex, "true");
  EXPECT_EQ(s.YandexGeocoderAPIKey, "");
  EXPECT_EQ(s.OSMDelay, "1.0");
  EXPECT_EQ(s.GeocoderAcceptStreetLevel, "false");
}

// A variable is a default for a key that the file does not name. So " 50 " is trimmed and used
// while ACTIVE_REGION has no line, and 77 from the file replaces it.
TEST_F(EnvSettingsTest, FileWinsOverEnvironmentWhichWinsOverBuiltIn) {
  setEnvironmentValue("ACTIVE_REGION", " 50 ");
  setEnvironmentValue("ERP_TIMEOUT_SEC", "   ");  // blank: the built-in default
  setEnvironmentValue("CSV_VERSION", "4.0");     // defaults go through the CSV version rule
  EXPECT_EQ(loadText("ACTIVE_REGION=77\n").ActiveRegion, "77");
  EnvSettings noLine = loadText("ADDR=:1\n");
  EXPECT_EQ(noLine.ActiveRegion, "50");
  EXPECT_EQ(noLine.ERPTimeoutSec, "300");
  EXPECT_EQ(noLine.CSVVersion, "3.17");
  // A line with an empty value still counts as present, so the 50 from the environment does not
  // come through.
  EXPECT_EQ(loadText("ACTIVE_REGION=\n").ActiveRegion, "");
  // 3.19 passes the version rule where 4.0 fell back to 3.17, and the blanks around it are trimmed
  // first.
  setEnvironmentValue("CSV_VERSION", " 3.19 ");
  EXPECT_EQ(loadText("").CSVVersion, "3.19");
}

TEST_F(EnvSettingsTest, UnreadableFileGivesDefaults) {
  // A directory in place of the file makes the reading fail on an existing path, which must end in
  // the defaults just as a missing file does.
  fs::create_directory(dir_ / "dir.env");
  EnvSettings s = loadEnvSettings((dir_ / "dir.env").string());
  EXPECT_EQ(s.Addr, kDefaultListenAddr);
  EXPECT_EQ(s.MaxPageSize, "1000");
}

// These helpers rank the sources the other way round from loadEnvSettings: a variable that is not
// blank wins over the file's value. The default steps in when the chosen text cannot be parsed,
// and a variable that cannot be parsed does not hand over to the file: "abc" with file 60 gives
// 300.
TEST_F(EnvSettingsTest, LayeringOfEnvironmentAndFileValues) {
  struct IntCase {
    std::optional<std::string> env;
    std::string file;
    long long want;
  } ints[] = {
      {std::nullopt, "60", 60},
      {std::nullopt, " 60 ", 60},
      {std::nullopt, "", 300},
      {std::nullopt, "6x", 300},
      {"90", "60", 90},
      {" -5 ", "60", -5},
      {"+7", "60", 7},
      {"abc", "60", 300},  // unparsable environment: the default, not the file
      {"1.5", "60", 300},
      {"   ", "60", 60},  // blank environment: the file decides
  };
  for (const auto& c : ints) {
    // The variable is set or unset anew for each case, since it would otherwise keep the value of
    // the case before.
    if (c.env) setEnvironmentValue("VEMORA_TEST_VAR", *c.env); else unsetEnvironmentValue("VEMORA_TEST_VAR");
    EXPECT_EQ(getenvOrFileInt("VEMORA_TEST_VAR", c.file, 300), c.want) << c.env.value_or("<unset>") << " / " << c.file;
  }

  // Results are compared exactly, so "1e-1" has to parse to the same double as the literal 0.1.
  // The default is 1.0, which is what "x" and "two" fall back to.
  struct FloatCase {
    std::optional<std::string> env;
    std::string file;
    double want;
  } floats[] = {
      {std::nullopt, "2.5", 2.5}, {"1e-1", "2.5", 0.1}, {"x", "2.5", 1.0},
      {std::nullopt, "two", 1.0}, {" ", " -0.5 ", -0.5},
  };
  for (const auto& c : floats) {
    if (c.env) setEnvironmentValue("VEMORA_TEST_VAR", *c.env); else unsetEnvironmentValue("VEMORA_TEST_VAR");
    EXPECT_EQ(getenvOrFileFloat("VEMORA_TEST_VAR", c.file, 1.0), c.want) << c.env.value_or("<unset>") << " / " << c.file;
  }

  // Here too an unknown word in the environment gives the default and not the file's value:
  // "maybe" over "false" with default true is true. A blank variable lets the file's "off" decide.
  struct BoolCase {
    std::optional<std::string> env;
    std::string file;
    bool def, want;
  } bools[] = {
      {std::nullopt, " YES ", false, true}, {std::nullopt, "", true, true},  {std::nullopt, "maybe", false, false},
      {"off", "true", true, false},         {"maybe", "false", true, true},  {" ", "off", true, false},
  };
  for (const auto& c : bools) {
    if (c.env) setEnvironmentValue("VEMORA_TEST_VAR", *c.env); else unsetEnvironmentValue("VEMORA_TEST_VAR");
    EXPECT_EQ(getenvOrFileBool("VEMORA_TEST_VAR", c.file, c.def), c.want) << c.env.value_or("<unset>") << " / " << c.file;
  }

  // Texts have no default, so when both sources are blank the result is empty. A no-break space
  // alone counts as blank, and the value taken is trimmed.
  struct StringCase {
    std::optional<std::string> env;
    std::string file, want;
  } strings[] = {
      {" :9090 ", ":8081", ":9090"}, {std::nullopt, " :8081 ", ":8081"}, {"\u00a0", "", ""}, {std::nullopt, "", ""},
  };
  for (const auto& c : strings) {
    if (c.env) setEnvironmentValue("VEMORA_TEST_VAR", *c.env); else unsetEnvironmentValue("VEMORA_TEST_VAR");
    EXPECT_EQ(getenvOrFileString("VEMORA_TEST_VAR", c.file), c.want) << c.env.value_or("<unset>") << " / " << c.file;
  }
}

// Blanks and letter case do not matter, and the aliases of OpenStreetMap become "osm". A blank
// name means yandex, but an unknown one is kept in lower case and not replaced, as "Google" shows.
TEST(NormalizeProvider, ProviderRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  OpenStreetMap ", "osm"}, {"NOMINATIM", "osm"}, {"osm", "osm"},     {"Yandex", "yandex"},
      {"", "yandex"},              {" \t ", "yandex"},   {"Google", "google"}, {"\u00a0OSM\u00a0", "osm"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeProvider(c.in), c.want) << c.in;
}

// The words for true and false are recognised in any letter case and with blanks around them. What
// is on neither list, such as "y", "2" or the empty text, returns the default, so "y" is tried
// with both defaults.
TEST(EnvBoolString, WordList) {
  struct Case {
    const char* in;
    bool def, want;
  } cases[] = {
      {" YES ", false, true}, {"1", false, true},  {"True", false, true}, {"on", false, true},
      {"off", true, false},   {"0", true, false},  {"NO", true, false},   {"false", true, false},
      {"y", true, true},      {"y", false, false}, {"", true, true},      {"2", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(envBoolString(c.in, c.def), c.want) << c.in << " def " << c.def;
}

// The fourteen lines are one comment line and the thirteen settings, an empty key included. The
// version 3.18 was accepted on reading but is written as 3.17, because saving applies the version
// rule.
TEST_F(EnvSettingsTest, SaveWritesFourteenLinesInFixedOrder) {
  EnvSettings s = sampleSettings();
  s.ERPURL = "  http://erp.local/api \u00a0";
  s.CSVVersion = "3.18";
  s.YandexGeocoderAPIKey = "";
  fs::path path = dir_ / ".env";
  ASSERT_TRUE(saveEnvSettings(path.string(), s));

  std::string text = readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The last line break is cut off before splitting, so that it does not count as one more, empty
  // line.
  auto lines = splitOn(std::string_view(text).substr(0, text.size() - 1), '\n');
  ASSERT_EQ(lines.size(), 14u) << text;
  EXPECT_TRUE(lines[0].starts_with("#"));
  const char* want[] = {"ADDR=:9000",       "REGIONS_DIR=/data/regions", "ACTIVE_REGION=77",
                        "ERP_URL=http://erp.local/api", "ERP_KEY=k3y", "CSV_VERSION=3.17",
                        "ERP_TIMEOUT_SEC=60", "MAX_PAGE_SIZE=500", "GEOCODER_PROVIDER=osm",
                        "GEOCODER_FALLBACK_TO_YANDEX=false", "YANDEX_GEOCODER_API_KEY=", "OSM_DELAY=2.5",
                        "GEOCODER_ACCEPT_STREET_LEVEL=yes"};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(lines[i + 1], want[i]);

  EnvSettings back = loadEnvSettings(path.string());
  // Reads the saved file back through the loader. The values must come back trimmed, with the
  // version as the one setting that was replaced.
  for (const auto& f : kSettingFields) {
    std::string expected = f.member == &EnvSettings::CSVVersion ? "3.17" : trimSpace(s.*f.member);
    EXPECT_EQ(back.*f.member, expected) << f.envKey;
  }
}

TEST_F(EnvSettingsTest, SaveCreatesANewFileForItsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX mode bits; their access follows the directory's rules";
#else
  // With an umask of 0 the file gets just the mode it was created with. Under a usual umask, part
  // of a mode that is too open would be masked and go unnoticed.
  mode_t old = ::umask(0);  // the mode must not depend on a permissive umask
  fs::path path = dir_ / ".env";
  // The result is kept and checked only after the umask is restored. A failed assertion here would
  // leave the test at once, and the umask belongs to the whole process.
  auto saved = saveEnvSettings(path.string(), sampleSettings());
  ::umask(old);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file keeps the permissions its owner gave it.
  ::chmod(path.c_str(), 0640);
  // The file now has mode 0640. A save that replaces it by a new file has to carry that mode over,
  // or it would fall back to 0600.
  ASSERT_TRUE(saveEnvSettings(path.string(), sampleSettings()));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "temporary file left";
#endif
}

TEST_F(EnvSettingsTest, SaveSetsTheEnvironmentOnlyAfterASuccessfulWrite) {
  // The sentinels differ from the values being saved, so a variable set before the write had
  // succeeded would be noticed.
  setEnvironmentValue("ADDR", "sentinel");
  setEnvironmentValue("ERP_KEY", "sentinel");
  fs::create_directory(dir_ / "blocked.env");  // rename onto a directory fails
  auto failed = saveEnvSettings((dir_ / "blocked.env").string(), sampleSettings());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(envValue("ADDR"), "sentinel");
  EXPECT_EQ(envValue("ERP_KEY"), "sentinel");
  EXPECT_TRUE(fs::is_directory(dir_ / "blocked.env"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "temporary file left";

  // The same directory now takes a save that succeeds. The variables get the trimmed text that is
  // written to the file, so " 05 " becomes "05" with its leading zero kept.
  EnvSettings s = sampleSettings();
  s.ERPKey = "";
  s.ActiveRegion = " 05 ";
  ASSERT_TRUE(saveEnvSettings((dir_ / ".env").string(), s));
  EXPECT_EQ(envValue("ADDR"), ":9000");
#ifdef _WIN32
  EXPECT_EQ(envValue("ERP_KEY"), std::nullopt);  // Windows keeps no empty variable: it is unset
#else
  EXPECT_EQ(envValue("ERP_KEY"), "");  // empty values are set too
#endif
  EXPECT_EQ(envValue("ACTIVE_REGION"), "05");
  EXPECT_EQ(envValue("OSM_DELAY"), "2.5");
}

// A setting is one line of the file. Written as it stands, the first value would end its own line
// and add ACTIVE_REGION=99 as another setting. The carriage return alone is refused as well.
TEST_F(EnvSettingsTest, SaveRefusesLineBreaksAndWritesNothing) {
  fs::path path = dir_ / ".env";
  // An existing file and a sentinel variable show that a refused save leaves both as they were.
  writeFile(path, "ADDR=:1\n");
  setEnvironmentValue("ERP_URL", "sentinel");
  struct Case {
    std::string EnvSettings::*field;
    const char* value;
  } cases[] = {
      {&EnvSettings::ERPKey, "a\nACTIVE_REGION=99"},
      {&EnvSettings::ERPURL, "http://x\ry"},
      {&EnvSettings::RegionsDir, "/data\r\n/other"},
  };
  for (const auto& c : cases) {
    EnvSettings s = sampleSettings();
    s.*c.field = c.value;
    EXPECT_FALSE(saveEnvSettings(path.string(), s)) << c.value;
  }
  EXPECT_EQ(readFile(path), "ADDR=:1\n");
  EXPECT_EQ(envValue("ERP_URL"), "sentinel");

  // A break at either end is trimmed away and so is no break in the stored value.
  EnvSettings s = sampleSettings();
  s.ERPKey = "\nk3y\r\n";
  ASSERT_TRUE(saveEnvSettings(path.string(), s));
  EXPECT_EQ(loadEnvSettings(path.string()).ERPKey, "k3y");
}

TEST_F(EnvSettingsTest, NormalizeRegionsConfig) {
  // A blank setting may resolve to /storage when that directory exists, which would change the
  // result expected by the first case.
  if (fs::exists("/storage")) GTEST_SKIP() << "/storage exists on this machine";
  fs::create_directory(dir_ / "regions");
  // The relative names "regions" and ".//regions/../" are resolved against the working directory,
  // so it must be the test's own directory, in which "regions" exists.
  fs::current_path(dir_);
  std::string base = dir_.string();
  // A setting that is not blank keeps its exact text, whether the directory exists or not. A blank
  // one takes the base directory, made absolute and cleaned: ".//regions/../" becomes the path of
  // dir_ with no slash at the end. Without a base directory the result is /storage.
  struct Case {
    const char* name;
    std::string regionsDir, baseDir, want;
  } cases[] = {
      {"blank and no /storage: the base directory", " ", base, base},
      {"existing relative directory keeps its text", "regions", base, "regions"},
      {"existing directory keeps its text with blanks", " ./regions/ ", base, " ./regions/ "},
      // The operator's choice, not a stand-in, is what a save writes back and a download uses.
      {"missing directory keeps its text", "no-such-dir", base, "no-such-dir"},
      {"base directory made absolute and cleaned", "", ".//regions/../", base},
      {"missing directory and no base directory", "no-such-dir", "", "no-such-dir"},
      {"blank and no base directory", "", "", "/storage"},
  };
  for (const auto& c : cases) {
    EnvSettings s;
    s.RegionsDir = c.regionsDir;
    normalizeRegionsConfig(s, c.baseDir);
    EXPECT_EQ(s.RegionsDir, c.want) << c.name;
  }
}

// The limit counts bytes: 8192 pass and 8193 do not. Besides \n and \r, the Unicode breaks U+0085,
// U+2028 and U+2029 are refused, while their neighbours U+2026 and U+2027 pass. A tab is allowed
// although other control characters are not. An empty result means there is no fault.
TEST(SettingValueFault, OnlyTextThatStaysOneLineOfTheFileIsStored) {
  struct Case {
    std::string value;
    const char* want;
  } cases[] = {
      {"http://erp.local/api?key=a b\tc", ""},
      {"Ключ-ё", ""},
      {std::string(kMaxSettingValueBytes, 'k'), ""},
      {"k\nACTIVE_REGION=99", "line breaks are not allowed"},
      {"a\rb", "line breaks are not allowed"},
      {"a\u0085b", "line breaks are not allowed"},
      {"a\u2028b", "line breaks are not allowed"},
      {"a\u2029b", "line breaks are not allowed"},
      {"Улица\u2026 \u00a0\u2027", ""},
      {std::string("77\0", 3), "control characters are not allowed"},
      {"key\x1b[0m", "control characters are not allowed"},
      {"key\x7f", "control characters are not allowed"},
      {std::string(kMaxSettingValueBytes + 1, 'k'), "values longer than 8192 bytes are not allowed"},
      {std::string(200000, 'k'), "values longer than 8192 bytes are not allowed"},
  };
  // The failure message shows the first 40 bytes at most, since one value is 200000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(settingValueFault(c.value), c.want) << c.value.substr(0, 40);
}

TEST_F(EnvSettingsTest, SaveRefusesAValueThatCannotBeOneLine) {
  EnvSettings s = sampleSettings();
  // The explicit length keeps the zero byte, the sixth one, in the string; built from the literal
  // alone it would end after "/data".
  s.RegionsDir = std::string("/data\0", 6);
  fs::path path = dir_ / ".env";
  auto saved = saveEnvSettings(path.string(), s);
  ASSERT_FALSE(saved);
  // The save puts the name of the variable before the fault, so the reader can tell which setting
  // was refused. The file must not have been created.
  EXPECT_EQ(saved.error(), "REGIONS_DIR: control characters are not allowed");
  EXPECT_FALSE(fs::exists(path));
}

// An activation and a settings save arriving together: whichever writes the file last, it
// writes the settings as they stand then, so the saved key is never undone by the activation.
TEST_F(EnvSettingsTest, ActivationAndSaveAtTheSameMomentKeepBothChanges) {
  writeFile(dir_ / "gar_77.sqlite", "");
  // The settings are shared by both handlers, with the file path and the values in memory, so both
  // threads work on the same object.
  SettingsStore settings;
  settings.envPath = (dir_ / ".env").string();
  settings.env = sampleSettings();
  RegionStore store;
  store.regionsDir = dir_.string();
  // The region to be activated is already the open one and its file exists, so each round repeats
  // the same activation.
  store.sqlitePath = (dir_ / "gar_77.sqlite").string();
  // A restart that could happen, and none started in a unit test.
  SettingsHooks hooks{[] { return false; }, [] { return std::string(); },
                      [](const auto&) { return std::string(); }, [] {}};
  // Runs one handler without a socket: the writer's output is gathered in a local string, so two
  // threads can use this helper at the same time without sharing a buffer.
  auto call = [](const std::function<void(ResponseWriter&, Request&)>& handler, std::string body) {
    Request r;
    r.method = "POST";
    r.body = std::move(body);
    std::string wire;
    ResponseWriter w([&wire](std::string_view bytes) {
      wire.append(bytes);
      return true;
    });
    handler(w, r);
    // The answer is finished before its text is looked at, so that what the writer still holds has
    // been passed on.
    w.finish(true);
    // The first 12 characters are the protocol and the status code, as in "HTTP/1.1 200".
    return wire.substr(0, 12);
  };
  // The outcome depends on how the threads happen to interleave, so the race is run 60 times. The
  // key changes with the round, which makes an older key written back by the activation visible.
  for (int round = 0; round < 60; ++round) {
    std::string key = "key-" + std::to_string(round);
    // Both threads wait here until the other has arrived, so the two handlers start as close
    // together as possible and not in the order the threads were created.
    std::latch start(2);
    std::string activated, saved;
    std::thread activation([&] {
      start.arrive_and_wait();
      activated = call([&](ResponseWriter& w, Request& r) { handleDatabaseActivate(settings, store, w, r); },
                       R"({"region_code":"77"})");
    });
    std::thread save([&] {
      start.arrive_and_wait();
      // The body names the key alone, so the save must keep the other settings, the active region
      // among them.
      saved = call([&](ResponseWriter& w, Request& r) { handleSaveSettings(settings, hooks, w, r); },
                   R"({"erp_key":")" + key + R"("})");
    });
    // Both threads are joined before the first assertion. A failed one returns from the test, and
    // destroying a thread that is still joinable ends the process; the result strings are also
    // complete only after the join.
    activation.join();
    save.join();
    ASSERT_EQ(activated, "HTTP/1.1 200");
    ASSERT_EQ(saved, "HTTP/1.1 200");
    // The file itself is read, not the settings in memory, because the point is what the last
    // writer left there: the new key and the region together.
    EnvSettings file = loadEnvSettings(settings.envPath);
    ASSERT_EQ(file.ERPKey, key) << "round " << round;
    ASSERT_EQ(file.ActiveRegion, "77") << "round " << round;
  }
}
