/*
 * Checks the decisions around a region download: how many bytes to expect, which hash the file
 * must have, and how much room the disk has. The first two weigh what the download's answer says
 * against the catalogue entry, and are tested on plain values without a network. The disk test
 * asks about a real temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/platform.h"
#include "distribution/distribution_region.h"
#include "distribution/region_download.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

distributionRegion published(std::string hash) {
  distributionRegion r;
  r.RegionCode = "77";
  r.SHA256 = std::move(hash);
  return r;
}

// Between 5000 from the answer and 1000 from the catalogue the bound is 1000 and is credited to
// the catalogue; at equal sizes the answer gets the credit. Zero, negative, malformed or
// overflowing sizes count as unknown, and 0 bytes means no bound.
TEST(DownloadSizeBound, TheSmallerKnownSizeCountsAndSaysWhoGaveIt) {
  struct Case {
    const char* contentLength;
    long long catalogueSize;
    long long bytes;
    bool fromCatalogue;
  } cases[] = {
      {"278528", 0, 278528, false},
      {"", 278528, 278528, true},
      {" 1000 ", 5000, 1000, false},
      {"5000", 1000, 1000, true},
      {"1000", 1000, 1000, false},
      {"9223372036854775807", 0, 9223372036854775807LL, false},
      // What is no size bounds nothing, and leaves the catalogue in charge.
      {"12abc", 700, 700, true},
      {"-5", 0, 0, false},
      {"99999999999999999999", 0, 0, false},
      {"", 0, 0, false},
      {"0", -3, 0, false},
  };
  for (const auto& c : cases) {
    auto bound = downloadSizeBoundOf(c.contentLength, c.catalogueSize);
    EXPECT_EQ(bound.bytes, c.bytes) << c.contentLength << " / " << c.catalogueSize;
    EXPECT_EQ(bound.fromCatalogue, c.fromCatalogue) << c.contentLength << " / " << c.catalogueSize;
  }
}

// Hashes are trimmed and put in lower case before use. A header of blanks counts as absent, so the
// catalogue's hash takes over.
TEST(ExpectedDownloadHash, TheAnswersHashElseTheCataloguesElseNone) {
  const std::string a(64, 'a'), b(64, 'b');
  struct Case {
    std::string header;
    std::string catalogue;
    std::string expected;
  } cases[] = {
      {" " + std::string(64, 'A') + "\n", b, a},
      {"", " " + std::string(64, 'B') + " ", b},
      {" \t", b, b},
      {"", "", ""},
      {"", "  ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expectedDownloadHash(c.header, published(c.catalogue)), c.expected) << c.header << " / " << c.catalogue;
  }
}

TEST(FreeDiskBytes, ADirectoryHasSomeAndAMissingOneIsAnError) {
  fs::path dir = makeTemporaryDirectory("vemora-free-");
  auto free = freeDiskBytes(dir);
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0);
  // The amount changes while other programs write, so it is only held between zero and the
  // capacity of the file system.
  EXPECT_LE(static_cast<unsigned long long>(*free), fs::space(dir).capacity);
  auto missing = freeDiskBytes(dir / "not-there");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  fs::remove_all(dir);
}

}  // namespace
