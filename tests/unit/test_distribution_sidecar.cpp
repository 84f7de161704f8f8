/*
 * Checks the hash of a region file and the small JSON sidecar that remembers it, so that an
 * unchanged file need not be read again. The sidecar holds the hash together with the file's
 * modification time and size, and readOrComputeRegionSHA256 takes the hash from it while both
 * still equal the status passed in. Otherwise the file is hashed and the sidecar written anew.
 * Each test starts with a region file containing "abc" in its own directory. Many of them plant a
 * sidecar and tell from the returned hash and the sidecar's text which way was taken.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "distribution/sha256_sidecar.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

const char* kHashAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Has the form of a SHA-256 but is not the hash of the test file, so getting it back proves that
// the sidecar was used and the file not hashed.
const char* kFakeHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class SidecarTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vemora-sidecar-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    region = (dir / "gar_77.sqlite").string();
    put(region, "abc");
  }
  void TearDown() override { fs::remove_all(dir); }

  static void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Dereferences the result without a check, so the region file must exist when this is called.
  regionFileStatus status() const { return *statRegionFile(region); }
  std::string sidecar() const { return get(sidecarPathFor(region)); }
  // Builds the sidecar text by hand in the compact form the writer uses, so it serves both as
  // planted input and as the exact text expected after a rewrite.
  std::string sidecarFor(const std::string& hash, const regionFileStatus& st) const {
    return R"({"sha256":")" + hash + R"(","mtime_ns":)" + std::to_string(st.modTimeNS) + R"(,"size_bytes":)" +
           std::to_string(st.sizeBytes) + "}";
  }

  fs::path dir;
  std::string region;
};

TEST_F(SidecarTest, FileSHA256OfKnownContents) {
  EXPECT_EQ(*fileSHA256(region), kHashAbc);
  // Opening the stream for output truncates the file, so each put replaces the former content.
  put(region, "");
  EXPECT_EQ(*fileSHA256(region), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  put(region, std::string(1000000, 'a'));  // several read chunks
  EXPECT_EQ(*fileSHA256(region), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(SidecarTest, FileSHA256ReportsOpenAndReadErrors) {
  auto missing = fileSHA256((dir / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent"), std::string::npos);
  EXPECT_FALSE(fileSHA256(dir.string()));  // a directory opens but cannot be read
}

TEST_F(SidecarTest, StatusCarriesNanosecondTimeAndSize) {
#ifdef _WIN32
  // Windows keeps file times in steps of 100 ns, and Wine keeps a time that is set in whole
  // seconds; Linux keeps nanoseconds.
  using ticks = std::chrono::seconds;
#else
  using ticks = std::chrono::nanoseconds;
#endif
  // The time is cut to a step the platform can store, or reading it back would give another value.
  // A day in the past keeps it apart from the time the file was created.
  auto when = std::chrono::floor<ticks>(fs::file_time_type::clock::now() - std::chrono::hours(24));
  fs::last_write_time(region, when);
  auto st = status();
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before its nanoseconds are compared.
  auto want = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(when).time_since_epoch());
  EXPECT_EQ(st.modTimeNS, want.count());
  EXPECT_EQ(st.sizeBytes, 3);
  EXPECT_FALSE(statRegionFile((dir / "absent").string()));
}

TEST_F(SidecarTest, WriteIsCompactTrimmedLowerCaseAndLeavesNoTemporary) {
  // The status is passed in and written as it stands, not read again from the file: size 42 is
  // stored although the file has 3 bytes.
  ASSERT_TRUE(writeRegionSHA256Sidecar(region, {1700000000123456789LL, 42}, "  ABCDEF0123\n"));
  EXPECT_EQ(sidecar(), R"({"sha256":"abcdef0123","mtime_ns":1700000000123456789,"size_bytes":42})");
#ifndef _WIN32  // Windows files have no POSIX mode bits
  EXPECT_EQ(fs::status(sidecarPathFor(region)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  // Counts the directory's entries, so a temporary file left behind by the write would make it
  // three.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // the region file and its sidecar
}

TEST_F(SidecarTest, SidecarIsTrustedOnlyWhileItMatches) {
  struct Case {
    const char* name;
    std::function<std::string(const SidecarTest&, regionFileStatus)> content;  // nullptr: no sidecar
    std::string want;
    bool rewritten;
  };
  // Makes a sidecar that is off by dt nanoseconds and ds bytes from the real status; with 0 and 0
  // it matches. A difference of 1 in either must already make it void.
  auto with = [](std::string hash, long long dt, long long ds) {
    return [=](const SidecarTest& t, regionFileStatus st) {
      return t.sidecarFor(hash, {st.modTimeNS + dt, st.sizeBytes + ds});
    };
  };
  auto raw = [](std::string text) { return [=](const SidecarTest&, regionFileStatus) { return text; }; };
  std::string upper = kFakeHash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  Case cases[] = {
      {"missing", nullptr, kHashAbc, true},
      {"valid: reused without hashing", with(kFakeHash, 0, 0), kFakeHash, false},
      {"upper case accepted", with(upper, 0, 0), kFakeHash, false},
      {"other members ignored",
       [](const SidecarTest& t, regionFileStatus st) {
         std::string s = t.sidecarFor(kFakeHash, st);
         // Cuts the closing brace and appends one more member, so the three known ones stay as
         // they were.
         return s.substr(0, s.size() - 1) + R"(,"note":[1,2]})";
       },
       kFakeHash, false},
      {"size differs", with(kFakeHash, 0, 1), kHashAbc, true},
      {"time differs by 1 ns", with(kFakeHash, 1, 0), kHashAbc, true},
      {"hash of blanks", with("   ", 0, 0), kHashAbc, true},
      {"cut off", raw(R"({"sha256":"00112233)"), kHashAbc, true},
      {"not an object", raw(R"(["00112233"])"), kHashAbc, true},
      {"empty file", raw(""), kHashAbc, true},
      {"time as text",
       [](const SidecarTest&, regionFileStatus st) {
         // The time has the right digits but stands in quotes. A number of the wrong JSON type
         // voids the sidecar, as does the size 3.0 in the next case.
         return R"({"sha256":")" + std::string(kFakeHash) + R"(","mtime_ns":")" + std::to_string(st.modTimeNS) +
                R"(","size_bytes":3})";
       },
       kHashAbc, true},
      {"size as real",
       [](const SidecarTest&, regionFileStatus st) {
         return R"({"sha256":")" + std::string(kFakeHash) + R"(","mtime_ns":)" + std::to_string(st.modTimeNS) +
                R"(,"size_bytes":3.0})";
       },
       kHashAbc, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case planted or caused to be written, so that "missing" and the
    // others start from the same state.
    fs::remove(sidecarPathFor(region));
    auto st = status();
    std::string before;
    if (c.content) put(sidecarPathFor(region), before = c.content(*this, st));
    auto got = readOrComputeRegionSHA256(region, st);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // After a rewrite the sidecar must hold the real hash with the current status; when it was
    // used, its text must be unchanged to the byte, upper case and extra members included.
    EXPECT_EQ(sidecar(), c.rewritten ? sidecarFor(kHashAbc, st) : before);
  }
}

TEST_F(SidecarTest, TouchedFileIsHashedAgainAndSidecarTakesTheNewTime) {
  auto first = status();
  ASSERT_TRUE(readOrComputeRegionSHA256(region, first));
  // The content stays "abc", so the hash is the same and the new time in the sidecar is what shows
  // that it was rewritten. Five seconds are enough for file systems with coarse times.
  fs::last_write_time(region, fs::last_write_time(region) + std::chrono::seconds(5));
  auto touched = status();
  ASSERT_NE(touched.modTimeNS, first.modTimeNS);
  EXPECT_EQ(*readOrComputeRegionSHA256(region, touched), kHashAbc);
  EXPECT_EQ(sidecar(), sidecarFor(kHashAbc, touched));
}

TEST_F(SidecarTest, UnreadableFileIsAnErrorAndLeavesTheSidecarAlone) {
  std::string unreadable = (dir / "gar_50.sqlite").string();
  // A directory under the region file's name can be found but not read as a file, which makes the
  // hashing fail. The old sidecar must survive, since there is no new hash to put in its place.
  fs::create_directory(unreadable);
  put(sidecarPathFor(unreadable), "old");
  EXPECT_FALSE(readOrComputeRegionSHA256(unreadable, {1, 2}));
  EXPECT_EQ(get(sidecarPathFor(unreadable)), "old");
}

// The sidecar merely saves work, so a failed write does not turn the computed hash into an error.
TEST_F(SidecarTest, SidecarThatCannotBeWrittenStillGivesTheHash) {
  fs::create_directory(sidecarPathFor(region));  // the sidecar's name is taken by a directory
  EXPECT_EQ(*readOrComputeRegionSHA256(region, status()), kHashAbc);
  EXPECT_TRUE(fs::is_directory(sidecarPathFor(region)));
}

}  // namespace
