#include <gtest/gtest.h>

#include "query/capitalize.h"

using namespace vemora;

TEST(CapitalizeFirst, FirstCodePointOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"москва", "Москва"},
      {"ёлкино", "Ёлкино"},            // ё is two bytes: the whole letter is replaced
      {"  лесная улица ", "Лесная улица"},  // trimmed, only the first letter changes
      {"им. горького", "Им. горького"},
      {"tverskaya", "Tverskaya"},
      {"Москва", "Москва"},
      {"мОСКВА", "МОСКВА"},            // the rest is kept as it is
      {"12а", "12а"},                  // a digit has no upper case; the letter after it stays
      {"%ёл_", "%ёл_"},
      {"ǆemal", "Ǆemal"},              // upper case, not title case
      {"", ""},
      {" \t\u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalizeFirst(c.in), c.want) << c.in;
}

TEST(CapitalizeFirst, InvalidFirstByteIsKept) {
  EXPECT_EQ(capitalizeFirst("\xff\xd0\xb0"), "\xff\xd0\xb0");
}

TEST(LikePatterns, TypedCapitalisedAndUpperCase) {
  auto p = likePatterns("ёлоч");
  EXPECT_EQ(p[0], "%ёлоч%");
  EXPECT_EQ(p[1], "%Ёлоч%");
  EXPECT_EQ(p[2], "%ЁЛОЧ%");
  auto w = likePatterns("5_");  // LIKE wildcards pass unescaped
  EXPECT_EQ(w[0], "%5_%");
  EXPECT_EQ(w[2], "%5_%");
}
