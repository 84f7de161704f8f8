// What a log line becomes on its way out: one line whatever the outside text holds, URLs
// without their user-info, configured keys masked.

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/text.h"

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
