// Address texts of the geocoding subsystem: the Nominatim query cleaning,
// the house query builder and parseBool.

#include <gtest/gtest.h>

#include "geocode/geocode_dispatch.h"
#include "geocode/house_geocode_query.h"
#include "geocode/nominatim_query.h"

using namespace vemora;

TEST(CleanNominatimQuery, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Typical addresses.
      {"Россия, г Москва, ул Тверская, д. 7, корп. 2", "Москва, Тверская, 7, 2"},
      {"пр-кт Мира, д. 1", "Мира, 1"},
      {"б-р Победы", "Победы"},
      // Country prefix in capitals, or mixed case, without a blank; white space of any ASCII kind after it.
      {"РОССИЯ,г Москва", "Москва"},
      {"рОссия,\n\tг. Казань", "Казань"},
      {"Россиянин, г Москва", "Россиянин, Москва"},    // no comma right after the word: not the prefix
      {"г Москва, Россия, ул Ленина", "Москва, Россия, Ленина"},  // only a leading prefix
      // Two abbreviations separated by one blank: the first match consumed the separator.
      {"ул д 5", "д 5"},
      {"Москва, ул д 5", "Москва, д 5"},
      {"Москва, ул  д 5", "Москва, д 5"},  // two blanks: \s+ takes both, still no separator left
      // Glued to the next word: stays.
      {"Москва, д.5", "Москва, д.5"},
      {"г.Москва, ул.Ленина", "г.Москва, ул.Ленина"},
      // Capitalised abbreviations; leftmost-first: "дер" goes whole, "с" and "стр" and "пос" too.
      {"Россия, Г Москва, УЛ Ленина, Д. 1, КОРП 2, Стр. 3", "Москва, Ленина, 1, 2, 3"},
      {"дер Ивановка, пер Лесной, д 3", "Ивановка, Лесной, 3"},
      {"с Берёзовка, пос. Южный, кв. 12", "Берёзовка, Южный, 12"},
      {"Москва, спортивная 5", "Москва, спортивная 5"},  // "с" inside a word is not removed
      {"Москва,ул Ленина", "Москва,Ленина"},             // the comma is the kept separator
      // \s is ASCII: a no-break space or a vertical tab neither separates nor follows an abbreviation.
      {"Москва, ул\u00a0Ленина", "Москва, ул\u00a0Ленина"},
      {"Москва,\u00a0ул Ленина", "Москва,\u00a0ул Ленина"},
      {"Москва, ул\vЛенина", "Москва, ул\vЛенина"},
      // White space runs collapse; the query is not trimmed.
      {"  Москва,\t\tТверская \r\n 7  ", " Москва, Тверская 7 "},
      {"Москва, , Ленина", "Москва, Ленина"},
      {"Москва, , , Ленина", "Москва, , Ленина"},  // ", ," occurrences do not overlap
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanNominatimQuery(c.in), c.want) << c.in;
}

TEST(CleanNominatimQuery, InvalidUTF8DoesNotBreakIt) {
  EXPECT_EQ(cleanNominatimQuery("ул \xff\xfe д. 5"), "\xff\xfe 5");
}

TEST(BuildHouseGeocodeQuery, Rows) {
  using Row = std::map<std::string, std::string>;
  const Row full{{"city_type_name", "г"},  {"city_name", "Москва"},   {"street_type_name", "ул"},
                 {"street_name", "Ленина"}, {"housenum", "5"},        {"house_add_num_1", "1"}};
  struct Case {
    Row row;
    std::string want;
  } cases[] = {
      {full, "Россия, г Москва, ул Ленина, д. 5, корп. 1"},
      {{{"city_type_name", "г"}, {"city_name", "Москва"}, {"street_type_name", "ул"}, {"street_name", "Ленина"},
        {"housenum", "5"}, {"house_add_num_2", "2"}},
       "Россия, г Москва, ул Ленина, д. 5, стр. 2"},
      {{{"city_type_name", "г"}, {"city_name", "Москва"}, {"street_type_name", "ул"}, {"street_name", "Ленина"}},
       "Россия, г Москва, ул Ленина"},
      {{{"city_type_name", "г"}, {"city_name", "Москва"}, {"housenum", "5"}}, "Россия, г Москва, д. 5"},
      // Values trimmed (Unicode white space too); a missing type leaves the bare name.
      {{{"city_type_name", " "}, {"city_name", "\u00a0Москва "}, {"street_name", "Ленина"}, {"housenum", " 5 "},
        {"house_add_num_1", " 1 "}, {"house_add_num_2", " 2\t"}},
       "Россия, Москва, Ленина, д. 5, корп. 1, стр. 2"},
      {{{"city_type_name", "г"}}, "Россия, г"},
      {{}, "Россия"},
      // Building and structure without a house number are not used.
      {{{"city_name", "Москва"}, {"house_add_num_1", "1"}}, "Россия, Москва"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildHouseGeocodeQuery(c.row), c.want) << c.want;
}

TEST(ParseBool, OnlyFourWordsAreTrue) {
  for (const char* t : {"1", "on", "yes", "true", "YES", " 1 ", "True", "\u00a0ON\t"}) EXPECT_TRUE(parseBool(t)) << t;
  for (const char* f : {"", " ", "y", "2", "off", "false", "0", "yes please", "t"}) EXPECT_FALSE(parseBool(f)) << f;
}
