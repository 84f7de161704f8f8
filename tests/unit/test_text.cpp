#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/text_forms.h"

using namespace vemora;

TEST(TrimSpace, UnicodeWhiteSpaceButNotTheByteOrderMark) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  abc\t\r\n", "abc"},
      {"\u00a0Москва\u3000", "Москва"},
      {"\u2003 a b \u2009", "a b"},
      {"\ufeffabc", "\ufeffabc"},
      {"\u200babc", "\u200babc"},  // zero-width space is not a space
      {"\x85x\xc2\x85", "\x85x"},   // a lone continuation byte is kept, U+0085 trimmed
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(CaseMapping, CyrillicAndYo) {
  EXPECT_EQ(toUpperUnicode("ёлкино ул"), "ЁЛКИНО УЛ");
  EXPECT_EQ(toLowerUnicode("OpenStreetMap ЛЕНИНА"), "openstreetmap ленина");
}

TEST(ParseInt64, SignsBoundsAndJunk) {
  long long v = 0;
  EXPECT_TRUE(parseInt64("-5", v));
  EXPECT_EQ(v, -5);
  EXPECT_TRUE(parseInt64("+12", v));
  EXPECT_EQ(v, 12);
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  for (const char* bad : {"", "+", "-", "12abc", " 12", "9223372036854775808", "1.5", "--1"}) {
    EXPECT_FALSE(parseInt64(bad, v)) << bad;
  }
}

TEST(ParseDouble, DecimalAndExponentForms) {
  double v = 0;
  EXPECT_TRUE(parseDouble("2.5", v));
  EXPECT_EQ(v, 2.5);
  EXPECT_TRUE(parseDouble("+1e-3", v));
  EXPECT_EQ(v, 0.001);
  EXPECT_TRUE(parseDouble("-.5", v));
  EXPECT_EQ(v, -0.5);
  for (const char* bad : {"", "abc", "1,5", "1.5x", "++1", "1e999"}) EXPECT_FALSE(parseDouble(bad, v)) << bad;
}

TEST(QuoteText, EscapesLikeTheLogFormat) {
  EXPECT_EQ(quoteText("google"), "\"google\"");
  EXPECT_EQ(quoteText("Моск\"ва\\"), "\"Моск\\\"ва\\\\\"");
  EXPECT_EQ(quoteText("a\nb\x01"), "\"a\\nb\\x01\"");
  EXPECT_EQ(quoteText("\u00a0"), "\"\\u00a0\"");
  EXPECT_EQ(quoteText("\xff"), "\"\\xff\"");
}

TEST(FloatForms, VerbPlainAndJSON) {
  struct Case {
    double v;
    const char *verb, *plain, *json;
  } cases[] = {
      {1, "1", "1", "1"},
      {0.5, "0.5", "0.5", "0.5"},
      {1e6, "1e+06", "1000000", "1000000"},
      {123456, "123456", "123456", "123456"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001", "0.00001"},
      {1e-7, "1e-07", "0.0000001", "1e-7"},
      {55.755826, "55.755826", "55.755826", "55.755826"},
      {-37.6173, "-37.6173", "-37.6173", "-37.6173"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloatV(c.v), c.verb) << c.v;
    EXPECT_EQ(formatFloatPlain(c.v), c.plain) << c.v;
    EXPECT_EQ(formatFloatJSON(c.v), c.json) << c.v;
  }
}

TEST(EncodeJSON, SortedKeysEscapesAndDeclaredOrder) {
  Json built = {{"b", 1}, {"a", "<x & y>"}, {"Z", true}};
  EXPECT_EQ(encodeJSON(built), R"({"Z":true,"a":"\u003cx \u0026 y\u003e","b":1})");
  OrderedJson record;
  record["name"] = "ё";
  record["id"] = "1";
  EXPECT_EQ(encodeJSON(record), R"({"name":"ё","id":"1"})");
  EXPECT_EQ(encodeJSON(Json("a\tb\x01\xff")), R"("a\tb\u0001\ufffd")");
  EXPECT_EQ(encodeJSON(Json::array({1.5, nullptr, Json::object()})), "[1.5,null,{}]");
}

TEST(QueryEscape, RoundTrip) {
  EXPECT_EQ(queryEscape("a b&c=д"), "a+b%26c%3D%D0%B4");
  EXPECT_EQ(headerParamEscape("a b/c+д.-_~"), "a%20b%2Fc%2B%D0%B4.-_~");
  std::string out;
  EXPECT_TRUE(queryUnescape("a+b%26c%3D%D0%B4", out));
  EXPECT_EQ(out, "a b&c=д");
  EXPECT_FALSE(queryUnescape("%4", out));
  EXPECT_FALSE(queryUnescape("%zz", out));
}
