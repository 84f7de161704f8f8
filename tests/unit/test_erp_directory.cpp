// Directory objects: the type-word table and the name examples, the cache key, the search by
// normalised name, and find-or-create with its cache (failures never cached).

#include <gtest/gtest.h>

#include "erp/directory_objects.h"
#include "test_erp_fake.h"

using namespace vemora;
using vemora::testing::FakeERP;

TEST(NormalizeName, TypeWordTable) {
  // Every row of the table, in any letter case, after a name: replaced and moved to the front,
  // or dropped.
  struct Row {
    const char* word;
    const char* written;
  } rows[] = {
      {"город", ""},          {"г.", ""},           {"г", ""},           {"поселок", "пос."},
      {"посёлок", "пос."},    {"пгт.", "пгт."},     {"деревня", "д."},   {"д.", "д."},
      {"село", "с."},         {"с.", "с."},         {"улица", ""},       {"ул.", ""},
      {"ул", ""},             {"переулок", "пер."}, {"пер.", "пер."},    {"проспект", "пр-т"},
      {"пр-т", "пр-т"},       {"пр.", "пр-т"},      {"бульвар", "б-р"},  {"б-р", "б-р"},
      {"шоссе", "ш."},        {"ш.", "ш."},         {"набережная", "наб."}, {"наб.", "наб."},
      {"площадь", "пл."},     {"пл.", "пл."},       {"тупик", "туп."},   {"туп.", "туп."},
      {"область", "обл."},    {"обл", "обл."},      {"обл.", "обл."},    {"край", "край"},
      {"республика", "респ."}, {"респ.", "респ."},  {"район", "р-н"},    {"р-н", "р-н"},
      {"микрорайон", "мкр."}, {"мкр", "мкр."},      {"мкр.", "мкр."},    {"территория", "тер."},
      {"тер.", "тер."},       {"квартал", "кв."},   {"кв.", "кв."},      {"снт", "СНТ"},
      {"днп", "ДНП"},         {"тсн", "ТСН"},
  };
  ASSERT_EQ(std::size(rows), 46u);
  for (const auto& row : rows) {
    std::string want = *row.written ? std::string(row.written) + " Ясная" : "Ясная";
    EXPECT_EQ(normalizeName(std::string("Ясная ") + row.word), want) << row.word;
    EXPECT_EQ(normalizeName(std::string("Ясная ") + toUpperUnicode(row.word)), want) << row.word;
  }
}

TEST(NormalizeName, Examples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Московская   область ", "обл. Московская"},
      {"г. Москва", "Москва"},
      {"город Москва", "Москва"},
      {"Ленина ул", "Ленина"},
      {"улица Ленина", "Ленина"},
      {"Мира пр.", "пр-т Мира"},
      {"проспект Мира", "пр-т Мира"},
      {"Ромашка снт", "СНТ Ромашка"},
      {"Красное село поселок", "с. Красное пос."},  // only the first type word moves
      {"город", ""},
      {"", ""},
      {" \t\u00a0", ""},
      {"пгт Южный", "пгт Южный"},  // "пгт" without the dot is an ordinary word
      {"Ясный пос.", "Ясный пос."},
      {"д Ивановка", "д Ивановка"},
      {"Ясный поселок р-н", "пос. Ясный р-н"},
      {"пос. Ясный р-н", "р-н пос. Ясный"},  // normalising twice can differ
      {"Речная\tул.\n набережная", "наб. Речная"},
      {"Посёлок Ёлкино", "пос. Ёлкино"},
      {"Д.Ивановка", "Д.Ивановка"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
}

TEST(DirectoryCache, KeyForm) {
  EXPECT_EQ(directoryCacheKey("city", "г. Тверь", {{"province_id", "3"}}), "city_Тверь_province_id=3;");
  EXPECT_EQ(directoryCacheKey("province", "Тверская обл", {}), "province_обл. Тверская_");
}

TEST(FindExistingID, ComparesNormalisedNamesWithoutCase) {
  FakeERP fake;
  fake.addObject("street", "Ленина 2-я", {{"city_id", "7"}});
  std::string lenina = fake.addObject("street", "ул. ЛЕНИНА", {{"city_id", "7"}});
  fake.addObject("street", "Ленина", {{"city_id", "8"}});
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());

  EXPECT_EQ(findExistingID(erp, nullptr, "street", "Ленина", {{"city_id", "7"}}), lenina);
  EXPECT_EQ(findExistingID(erp, nullptr, "street", "улица ленина", {{"city_id", "7"}}), lenina);
  EXPECT_EQ(findExistingID(erp, nullptr, "street", "Лёнина", {{"city_id", "7"}}), "");  // ё is not е
  auto calls = fake.calls("get_street");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params, (erpParams{{"city_id", "7"}}));
}

TEST(GetOrCreate, FindsCreatesAndCaches) {
  FakeERP fake;
  std::string existing = fake.addObject("city", "г. Тверь", {{"province_id", "3"}});
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());

  EXPECT_EQ(getOrCreate(erp, nullptr, "city", "Тверь", {{"province_id", "3"}}), existing);
  EXPECT_EQ(getOrCreate(erp, nullptr, "city", "город Тверь", {{"province_id", "3"}}), existing);
  std::string created = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", existing}});
  EXPECT_FALSE(created.empty());
  EXPECT_EQ(getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", existing}}), created);
  EXPECT_EQ(fake.actions(), (std::vector<std::string>{"get_city", "get_street", "add_street"}));
  auto add = fake.calls("add_street");
  EXPECT_EQ(add[0].params, (erpParams{{"name", "Ленина"}, {"city_id", existing}}));
  EXPECT_EQ(erp.cache.size(), 2u);
}

TEST(GetOrCreate, SameNameUnderTwoParentsIsTwoObjects) {
  FakeERP fake;
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  std::string a = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}});
  std::string b = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}, {"area_id", "2"}});
  EXPECT_NE(a, b);
  EXPECT_EQ(fake.calls("get_street").size(), 2u);
  EXPECT_EQ(erp.cache.size(), 2u);
}

TEST(GetOrCreate, FailuresAreNeverCached) {
  for (Json creation : {Json::object(), Json{{"Id", ""}}, Json{{"Id", " "}}, Json{{"error", "denied"}}}) {
    FakeERP fake;
    fake.script("add_province", [&](const erpParams&) { return std::optional<Json>(creation); });
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    EXPECT_EQ(getOrCreate(erp, nullptr, "province", "обл. Тверская", {}), "") << creation.dump();
    EXPECT_EQ(getOrCreate(erp, nullptr, "province", "обл. Тверская", {}), "") << creation.dump();
    EXPECT_TRUE(erp.cache.empty());
    EXPECT_EQ(fake.actions(), (std::vector<std::string>{"get_province", "add_province", "get_province", "add_province"}));
  }
}

TEST(GetOrCreate, NumericIdentifiersBecomeText) {
  FakeERP fake;
  fake.script("add_area", [](const erpParams&) { return std::optional<Json>(Json{{"Id", 17.0}}); });
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  EXPECT_EQ(getOrCreate(erp, nullptr, "area", "мкр Лесной", {{"city_id", "1"}}), "17");
}
