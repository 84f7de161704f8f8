// What a log line becomes on its way out: one line whatever the outside text holds, URLs
// without their user-info, configured keys masked in every spelling, excerpts cut clear of them.

#include <fmt/format.h>
#include <gtest/gtest.h>


#include "core/log.h"
#include "core/text.h"
#include "erp/erp_client.h"

using namespace vemora;

TEST(WithoutUserInfo, EveryURLLosesItsUserInfoOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:password@erp.local/api.php?key=1", "http://erp.local/api.php?key=1"},
      {"Get \"https://u@h:8443/x\": refused; see http://a:b@c/ too", "Get \"https://h:8443/x\": refused; see http://c/ too"},
      {"http://erp.local/api.php?mail=a@b.c", "http://erp.local/api.php?mail=a@b.c"},  // '@' after the host stays
      {"http://p%40ss:w@rd@host/", "http://host/"},
      {"mail me at a@b.c", "mail me at a@b.c"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.in), c.want) << c.in;
}

TEST(EscapeControlChars, NoOutsideTextStartsALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"42\n2026/01/01 00:00:00 ok building_id=1", "42\\n2026/01/01 00:00:00 ok building_id=1"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0esc\x1b[31m del\x7f", 17), "nul\\x00esc\\x1b[31m del\\x7f"},
      {"Москва, C:\\data", "Москва, C:\\data"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlChars(c.in), c.want) << c.in;
}

TEST(LogSafeLine, MasksConfiguredKeysInEveryForm) {
  maskInLogs("erp secret/4711");
  maskInLogs("abc");  // too short to mask
  EXPECT_EQ(logSafeLine("ERP said: bad key erp secret/4711 (key=erp+secret%2F4711) abc"),
            "ERP said: bad key xxxxx (key=xxxxx) abc");
  EXPECT_EQ(logSafeLine("ERP connection error: Get \"http://admin:pw@erp/api?key=erp+secret%2F4711\":\ncut"),
            "ERP connection error: Get \"http://erp/api?key=xxxxx\":\\ncut");
}

namespace {

const std::string kKey = "s3cr3t/K3y+42";

}  // namespace

TEST(MaskSecrets, EverySpellingOutsideTextMayCarry) {
  struct Case {
    const char* how;
    std::string spelled;
  } cases[] = {
      {"as configured", "s3cr3t/K3y+42"},
      {"percent-encoded", "s3cr3t%2FK3y%2B42"},
      {"percent-encoded in lower case", "s3cr3t%2fK3y%2b42"},
      {"percent-encoded in part", "%73%33cr3t/K3y%2B42"},
      {"a query's blank for the plus", "s3cr3t%2FK3y 42"},
      {"twice percent-encoded", "s3cr3t%252FK3y%252B42"},
      {"JSON-escaped slash", "s3cr3t\\/K3y+42"},
      {"JSON unicode escapes", "s3cr3t\\u002fK3y\\u002B42"},
      {"C hex escape", "s3cr3t\\x2fK3y+42"},
      {"HTML decimal reference", "s3cr3t&#47;K3y&#43;42"},
      {"HTML hex reference without semicolon", "s3cr3t&#x2FK3y+42"},
      {"HTML named references", "s3cr3t&sol;K3y&plus;42"},
      {"HTML reference of an entity", "s3cr3t&amp;#47;K3y+42"},
      {"split by a line break", "s3cr3\nt/K3y+42"},
      {"split by CR LF", "s3cr3t/K3\r\ny+42"},
      {"split by an escaped line break", "s3cr3t\\/K3y\\n+42"},
      {"quoted after JSON-escaping", "s3cr3t\\\\/K3y+42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskSecrets("ERP said \"key=" + c.spelled + "\" and stopped", {kKey}),
              "ERP said \"key=xxxxx\" and stopped")
        << c.how;
  }
}

TEST(MaskSecrets, LeavesOtherTextAsItIs) {
  std::string text = "s3cr3t/K3y+4 C:\\new\\table 100% &amp; \\u0041 %zz &#x110000;";
  EXPECT_EQ(maskSecrets(text, {kKey}), text);
  EXPECT_EQ(maskSecrets("x s3cr3t/K3y+42 y s3cr3t%2FK3y%2B42", {kKey, ""}), "x xxxxx y xxxxx");
}

TEST(OutsideTextExcerpt, NeverCutsInsideAKey) {
  std::string pad(190, 'a');
  struct Case {
    const char* how;
    std::string text;
    std::string want;
    bool shortened;
  } cases[] = {
      // The key whole in the text but across the cut: masked before cutting.
      {"encoded key across the cut", pad + "s3cr3t%2FK3y%2B42" + std::string(50, 'b'),
       pad + "xxxxx" + std::string(5, 'b'), true},
      // The text itself holds only the key's beginning: the cut goes before it.
      {"a key's beginning at the cut", std::string(195, 'a') + "s3cr3t%2fK3" + std::string(50, 'b'),
       std::string(195, 'a'), true},
      {"an encoded beginning at the cut", std::string(194, 'a') + "%73%33%63r3" + std::string(50, 'b'),
       std::string(194, 'a'), true},
      {"an escape cut short", std::string(199, 'a') + "%2F" + std::string(50, 'b'), std::string(199, 'a'), true},
      {"a character cut short", std::string(199, 'a') + "ж" + std::string(50, 'b'), std::string(199, 'a'), true},
      {"short text", "no key here", "no key here", false},
  };
  for (const auto& c : cases) {
    OutsideExcerpt got = outsideTextExcerpt(c.text, 200, {kKey});
    EXPECT_EQ(got.text, c.want) << c.how;
    EXPECT_EQ(got.shortened, c.shortened) << c.how;
    EXPECT_FALSE(got.dropped) << c.how;
  }
}

TEST(OutsideTextExcerpt, DropsATextEncodedBeyondReading) {
  std::string text = "s3cr3t/K3y+42";
  for (int layer = 0; layer < 8; ++layer) text = queryEscape(text);
  for (size_t tail : {size_t{0}, size_t{8} << 20}) {
    OutsideExcerpt got = outsideTextExcerpt("key=" + text + std::string(tail, 'b'), 200, {kKey});
    EXPECT_TRUE(got.dropped) << tail;
    EXPECT_EQ(got.text, "") << tail;
  }
}

// An 8 MiB answer, as an ERP's error page may be: only its start is read, so no key shows and
// the work stays that of a short text (bench/masking measures the memory).
TEST(OutsideTextExcerpt, ReadsOnlyTheStartOfALongText) {
  const size_t kLong = size_t{8} << 20;
  std::string deepKey = "s3cr3t%25252525252FK3y+42";
  std::string text = std::string(190, 'a') + deepKey + std::string(kLong, 'b') + deepKey;
  OutsideExcerpt got = outsideTextExcerpt(text, 200, {kKey});
  EXPECT_EQ(got.text, std::string(190, 'a') + "xxxxx" + std::string(5, 'b'));
  EXPECT_TRUE(got.shortened);
  EXPECT_FALSE(got.dropped);
}

TEST(MaskSecrets, CutsALongTextClearOfKeys) {
  const size_t kLong = size_t{8} << 20;
  std::string encoded = "s3cr3t%252FK3y%252B42";
  struct Case {
    const char* how;
    std::string text;
    std::string wantStart;
  } cases[] = {
      {"a key early on", "key=" + encoded + std::string(kLong, 'b'), "key=xxxxx" + std::string(1000, 'b')},
      {"a key across the cut", std::string(65530, 'a') + encoded + std::string(kLong, 'b'), std::string(65530, 'a')},
  };
  for (const auto& c : cases) {
    std::string got = maskSecrets(c.text, {kKey});
    EXPECT_EQ(got.substr(0, c.wantStart.size()), c.wantStart) << c.how;
    EXPECT_EQ(got.find("s3cr3"), std::string::npos) << c.how;
    EXPECT_LE(got.size(), 65536 + 40) << c.how;
    EXPECT_NE(got.find(fmt::format("(cut, {} bytes in all)", c.text.size())), std::string::npos) << c.how;
  }
}

TEST(LogSafeLine, MasksConfiguredKeysWhateverTheOutsideTextDid) {
  maskInLogs(kKey);
  EXPECT_EQ(logSafeLine("<p>key s3cr3t&#x2f;K3y&#x2b;42</p>\n<p>s3cr3t\\u002FK3\ny+42</p>"),
            "<p>key xxxxx</p>\\n<p>xxxxx</p>");
  // An answer quoted by the ERP client: the 200-byte excerpt shows no part of the key.
  std::string body = std::string(190, '-') + "key=s3cr3t%2fK3y%2b42&x=1" + std::string(300, '-');
  std::string failure = erpWriteFailure(502, body);
  EXPECT_EQ(failure.find("s3cr3"), std::string::npos) << failure;
  EXPECT_NE(failure.find("key=xxxxx"), std::string::npos) << failure;
}
