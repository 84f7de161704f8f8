/*
 * Checks how the published region list is decoded, written as JSON and matched against region
 * files on disk, and how region codes are turned into URL segments and file names. The disk tests
 * build small gar_NN files in a fresh directory, point a RegionStore at it, and let
 * enrichWithLocalFiles set the flags of the entries in place. Published hashes are computed from
 * the same short texts that are put into the files, so a case chooses whether they agree. A
 * .sha256 sidecar found beside a file afterwards is the sign that it was hashed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/json_writer.h"
#include "distribution/distribution_catalogue.h"
#include "distribution/distribution_client.h"
#include "distribution/distribution_region.h"
#include "distribution/region_download.h"
#include "distribution/sha256_hasher.h"
#include "distribution/sha256_sidecar.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

// Gives the digest in hex, the form in which the catalogue publishes it, so a test can name a
// file's hash by its content.
std::string sha(std::string_view s) {
  Sha256 h;
  h.update(s);
  return h.hexDigest();
}

distributionRegion entry(std::string code, bool encrypted, long long size, std::string hash) {
  distributionRegion r;
  r.RegionCode = std::move(code);
  r.Encrypted = encrypted;
  r.SizeBytes = size;
  r.SHA256 = std::move(hash);
  return r;
}

// An entry that arrives with its local flags already set, to see what the enrichment does with
// them when there is no file to look at.
distributionRegion carriedFlags(std::string code) {
  distributionRegion r = entry(std::move(code), false, 0, "");
  r.LocalDownloaded = r.UpdateAvailable = true;
  return r;
}

distributionRegion updateFlaggedByService(distributionRegion r) {
  r.UpdateAvailable = true;
  return r;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A null is treated like a missing member: "size_bytes": null leaves 0, and a null in place of a
// whole entry gives an entry with empty members, so the list still has three entries and the
// positions match the answer.
TEST(DecodeDistributionRegions, FillsMembersIgnoresUnknownAndKeepsZeroForMissing) {
  auto list = decodeDistributionRegions(
      R"([{"region_code":"77","region_name":"Москва","encrypted":true,"size_bytes":9007199254740993,)"
      R"("updated_at":"2025-01-01","sha256":"AB","download_url":"/x","extra":{"a":1}},)"
      R"({"region_code":"05","size_bytes":null},null])");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const auto& a = (*list)[0];
  EXPECT_EQ(a.RegionCode, "77");
  EXPECT_EQ(a.RegionName, "Москва");
  EXPECT_TRUE(a.Encrypted);
  EXPECT_EQ(a.SizeBytes, 9007199254740993LL);  // beyond a double's exact range
  EXPECT_EQ(a.UpdatedAt, "2025-01-01");
  EXPECT_EQ(a.SHA256, "AB");
  EXPECT_EQ(a.DownloadURL, "/x");
  EXPECT_EQ((*list)[1].RegionCode, "05");
  EXPECT_EQ((*list)[1].SizeBytes, 0);
  EXPECT_FALSE((*list)[1].Encrypted);
  EXPECT_EQ((*list)[2].RegionCode, "");
}

// One bad entry refuses the whole list. Sizes must be written as integers that fit long long: 1e3
// is refused although it is a whole number, and 9223372036854775808 is one more than the largest
// value. The error has to name the member, or the entry's position counted from 0, so "entry 1" is
// the second one.
TEST(DecodeDistributionRegions, RefusesWhatIsNotAnArrayOfEntries) {
  struct Case {
    const char* body;
    const char* mentions;
  } cases[] = {
      {R"({"region_code":"77"})", "array"},
      {"null", "array"},
      {R"("77")", "array"},
      {"<html>bad gateway</html>", "JSON"},
      {R"([{"region_code":"77"}, 5])", "entry 1"},
      {R"([{"region_code":77}])", "region_code"},
      {R"([{"region_code":"77","encrypted":"true"}])", "encrypted"},
      {R"([{"region_code":"77","size_bytes":"12"}])", "size_bytes"},
      {R"([{"region_code":"77","size_bytes":12.5}])", "size_bytes"},
      {R"([{"region_code":"77","size_bytes":1e3}])", "size_bytes"},
      {R"([{"region_code":"77","size_bytes":9223372036854775808}])", "size_bytes"},
      {R"([{"region_code":"77","sha256":["ab"]}])", "sha256"},
  };
  for (const auto& c : cases) {
    auto got = decodeDistributionRegions(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().find(c.mentions), std::string::npos) << c.body << " -> " << got.error();
  }
}

TEST(DistributionRegionJSON, DeclaredOrderAndFalseLocalFlagsLeftOut) {
  distributionRegion r{"77", "Москва <1>", false, 0, "", "", "", false, true, false};
  EXPECT_EQ(encodeJSON(distributionRegionJSON(r)),
            R"({"region_code":"77","region_name":"Москва \u003c1\u003e","encrypted":false,"size_bytes":0,)"
            R"("updated_at":"","sha256":"","download_url":"","local_downloaded":true})");
  r.LocalActive = r.UpdateAvailable = true;
  EXPECT_EQ(encodeJSON(distributionRegionJSON(r)),
            R"({"region_code":"77","region_name":"Москва \u003c1\u003e","encrypted":false,"size_bytes":0,)"
            R"("updated_at":"","sha256":"","download_url":"","local_active":true,"local_downloaded":true,)"
            R"("update_available":true})");
  EXPECT_EQ(encodeJSON(distributionRegionsJSON({})), "[]");
}

class EnrichmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vemora-catalogue-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    store.regionsDir = dir.string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary that closes at the end of its statement, so the content is in the
  // file before the path is returned and its size and time can be read.
  std::string put(const std::string& name, const std::string& content) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir;
  RegionStore store;
};

// The published sizes are the byte counts of the texts, for example 13 for "seventy-seven" and 16
// for "fifty, encrypted". A positive size that differs settles the matter without reading the
// file: region 61 has 9 bytes against a published 10. With size 0 the hash decides, and without a
// published hash a different size alone flags no update.
TEST_F(EnrichmentTest, LocalFlagsFollowFilesSizesAndHashes) {
  put("gar_77.sqlite", "seventy-seven");
  put("gar_50.sqlite.enc", "fifty, encrypted");
  put("gar_50.sqlite", "fifty, plain");
  put("gar_61.sqlite", "sixty-one");
  put("gar_62.sqlite", "sixty-two");
  put("gar_63.sqlite", "sixty-three");
  put("gar_64.sqlite", "sixty-four");
  put("gar_65.sqlite", "sixty-five");
  // Region 77 is the open one, so its entry alone may come out active.
  store.sqlitePath = (dir / "gar_77.sqlite").string();

  struct Case {
    const char* name;
    distributionRegion in;
    bool active, downloaded, update, hashed;
  } cases[] = {
      {"open region, upper-case hash equal", entry("77", false, 13, upper(sha("seventy-seven"))),
       true, true, false, true},
      {"encrypted entry compares the .enc file", entry("50", true, 16, sha("fifty, encrypted")),
       false, true, false, true},
      {"plain entry compares the plain file", entry("50", false, 12, sha("fifty, encrypted")),
       false, true, true, true},
      {"positive size differs: no hashing", entry("61", false, 10, sha("sixty-one")), false, true, true, false},
      {"size 0, hash with blanks equal", entry("62", false, 0, " " + sha("sixty-two") + "\t"),
       false, true, false, true},
      {"size 0, hash differs", entry("63", false, 0, sha("other")), false, true, true, true},
      {"no published hash, size differs", entry("64", false, 999, ""), false, true, false, false},
      {"no local file", entry("99", false, 5, sha("x")), false, false, false, false},
      {"flag carried by the service stays", carriedFlags("98"),
       false, true, true, false},
      {"service's update flag survives an equal local hash",
       updateFlaggedByService(entry("65", false, 10, sha("sixty-five"))), false, true, true, true},
      {"code with a separator finds nothing", entry("77/../77", false, 13, sha("seventy-seven")),
       false, false, false, false},
  };
  std::vector<distributionRegion> list;
  // The entries are copied because the enrichment changes them in place, and the checks below
  // still need the region codes as given.
  for (const auto& c : cases) list.push_back(c.in);
  enrichWithLocalFiles(store, list);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list[i].LocalActive, c.active);
    EXPECT_EQ(list[i].LocalDownloaded, c.downloaded);
    EXPECT_EQ(list[i].UpdateAvailable, c.update);
    // Hashing leaves a sidecar, so its presence shows whether the file was read. Region 50 is left
    // out because two cases share it and one of them concerns the .enc file; the size test leaves
    // out the code that is no file name.
    if (c.in.RegionCode.size() == 2 && c.in.RegionCode != "50") {
      EXPECT_EQ(fs::exists(dir / ("gar_" + c.in.RegionCode + ".sqlite.sha256")), c.hashed);
    }
  }
}

// With no open path set, the entry with an empty code must not be taken for the open region
// through two empty values matching.
TEST_F(EnrichmentTest, NoEntryIsActiveWithoutAnOpenFile) {
  put("gar_77.sqlite", "x");
  std::vector<distributionRegion> list = {entry("77", false, 0, ""), entry("", false, 0, "")};
  enrichWithLocalFiles(store, list);
  EXPECT_FALSE(list[0].LocalActive);
  EXPECT_FALSE(list[1].LocalActive);
  EXPECT_TRUE(list[0].LocalDownloaded);
}

TEST_F(EnrichmentTest, ValidSidecarSparesTheHashAndDecides) {
  std::string path = put("gar_77.sqlite", "seventy-seven");
  // The planted hash is deliberately not that of the content. Had the file been read, its real
  // hash would differ from the published one and the entry would be flagged for update.
  ASSERT_TRUE(writeRegionSHA256Sidecar(path, *statRegionFile(path), sha("published")));
  std::vector<distributionRegion> list = {entry("77", false, 13, sha("published"))};
  enrichWithLocalFiles(store, list);
  EXPECT_FALSE(list[0].UpdateAvailable);  // the sidecar's hash was taken, the file not read
}

// Escaping goes byte by byte with upper-case hex, so the two UTF-8 bytes of "Ё" give two escapes.
// The slash is escaped too, which keeps "77/../50" within one segment of the path.
TEST(EscapePathSegment, KeepsSegmentCharactersAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"77", "77"},
      {"aZ09-._~$&+:=@", "aZ09-._~$&+:=@"},
      {"77/../50", "77%2F..%2F50"},
      {"a b;c,d?e", "a%20b%3Bc%2Cd%3Fe"},
      {"\\%#", "%5C%25%23"},
      {"Ё", "%D0%81"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

// A code becomes part of a name such as gar_77.sqlite, so separators, dots, signs, blanks and
// bytes outside ASCII are refused. The length is free: "1" passes, the empty text does not.
TEST(RegionCodeText, OnlyAsciiDigitsNameFiles) {
  for (const char* ok : {"77", "07", "1"}) EXPECT_TRUE(isRegionCodeText(ok)) << ok;
  for (const char* bad : {"", "..", "7 7", "7/7", "7\\7", "77a", "-7", "\xd9\xa7"}) {
    EXPECT_FALSE(isRegionCodeText(bad)) << bad;
  }
}

}  // namespace
