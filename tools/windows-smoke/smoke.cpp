// One test for each third-party library of the Windows build, against values known from
// elsewhere (the SHA-256 of "abc", Unicode's case pairs), so a wrongly built or wrongly
// configured library fails here rather than in vemora.
#include <utility>  // before any Boost header, for g++ 12 in C++23 on MinGW

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include <boost/algorithm/string/trim.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context, text.data(), text.size()) == 1 &&
            EVP_DigestFinal_ex(context, digest, &size) == 1;
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; ok && i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST(WindowsLibraries, OpenSslSha256) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WindowsLibraries, CurlUsesSchannelAndTheWindowsStore) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  spdlog::info("curl {}, TLS {}", info->version, info->ssl_version ? info->ssl_version : "none");
  EXPECT_STREQ(info->ssl_version, "Schannel");
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS);  // the threaded resolver
  EXPECT_EQ(info->libz_version, nullptr);
  std::vector<std::string> protocols(info->protocols, info->protocols + [&] {
    int n = 0;
    while (info->protocols[n]) ++n;
    return n;
  }());
  EXPECT_THAT(protocols, ::testing::UnorderedElementsAre("file", "http", "https"));

  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  // No CA file or folder of the build machine is built in: Schannel checks against the store.
  char* caFile = reinterpret_cast<char*>(1);
  char* caPath = reinterpret_cast<char*>(1);
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_CAINFO, &caFile), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_CAPATH, &caPath), CURLE_OK);
  EXPECT_EQ(caFile, nullptr);
  EXPECT_EQ(caPath, nullptr);
  curl_easy_cleanup(handle);
  curl_global_cleanup();
}

TEST(WindowsLibraries, Re2CaselessCyrillic) {
  EXPECT_TRUE(RE2::FullMatch("Улица ЛЕНИНА, дом Ёлкина", "(?i)улица ленина, дом ёлкина"));
  EXPECT_FALSE(RE2::FullMatch("Улица ЛЕНИНА", "улица ленина"));
  std::string city;
  EXPECT_TRUE(RE2::PartialMatch("дом 5, Москва", R"((\p{Cyrillic}+)$)", &city));
  EXPECT_EQ(city, "Москва");
}

TEST(WindowsLibraries, Utf8procCyrillicUpperCase) {
  EXPECT_EQ(utf8proc_toupper(0x0451), 0x0401);  // ё → Ё
  EXPECT_EQ(utf8proc_toupper(0x0436), 0x0416);  // ж → Ж
  EXPECT_EQ(utf8proc_tolower(0x0401), 0x0451);
}

TEST(WindowsLibraries, JsonBoostAndMatchers) {
  auto document = nlohmann::json::parse(R"({"город":"Тверь","дома":[1,2,3]})");
  EXPECT_EQ(document["город"].get<std::string>(), "Тверь");
  EXPECT_THAT(document["дома"].get<std::vector<int>>(), ::testing::ElementsAre(1, 2, 3));
  std::string padded = "  Тверь  ";
  boost::algorithm::trim(padded);
  EXPECT_EQ(padded, "Тверь");
  EXPECT_EQ(fmt::format("{:>6}", "ab"), "    ab");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spdlog::info("spdlog {}.{}.{} on fmt {}", SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH,
               FMT_VERSION);
  return RUN_ALL_TESTS();
}
