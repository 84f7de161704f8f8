// Directory objects: the type-word table and the name examples, the cache key, the search by
// identity (with the bare name as second choice), lookups that fail or that the ERP will not
// page past (nothing created on them), and find-or-create with its cache (failures never
// cached), alone and from 20 workers at once (one search and at most one creation per object,
// objects side by side).

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "erp/directory_objects.h"
#include "erp/push_page.h"
#include "test_erp_fake.h"

using namespace vemora;
using namespace std::chrono_literals;
using vemora::testing::FakeERP;

namespace {

// Watches the searches and creations of one kind: how many are under way at once, and, when
// `holdSearchesUntil` is set, holds every search until that many are under way together (at
// most a generous deadline; after it, nothing more is held and met() stays false).
class UnderWay {
 public:
  explicit UnderWay(std::string kind, size_t holdSearchesUntil = 0)
      : kind_(std::move(kind)), together_(holdSearchesUntil) {}

  FakeERP::Around hook() {
    return [this](const FakeERP::Call& call, const std::function<void()>& answer) {
      bool search = call.action == "get_" + kind_;
      if (!search && call.action != "add_" + kind_) return answer();
      {
        std::unique_lock lock(mu_);
        peak_ = std::max(peak_, ++now_);
        if (search) holdSearch(lock);
      }
      answer();
      std::lock_guard lock(mu_);
      --now_;
    };
  }

  size_t peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  bool met() {
    std::lock_guard lock(mu_);
    return met_;
  }

 private:
  void holdSearch(std::unique_lock<std::mutex>& lock) {
    if (together_ == 0 || met_ || gaveUp_) return;
    if (now_ >= together_) {
      met_ = true;
      reached_.notify_all();
      return;
    }
    if (!reached_.wait_for(lock, 10s, [&] { return met_; })) gaveUp_ = true;
  }

  std::string kind_;
  size_t together_;
  std::mutex mu_;
  std::condition_variable reached_;
  size_t now_ = 0, peak_ = 0;
  bool met_ = false, gaveUp_ = false;
};

// Runs ask(i) on `workers` threads at once, i = 0 .. workers-1.
void onWorkers(int workers, const std::function<void(int)>& ask) {
  std::vector<std::jthread> pool;
  for (int i = 0; i < workers; ++i) pool.emplace_back(ask, i);
}

}  // namespace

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

// The identity's key, lower-case with its type first; the bare second choice is not part of it.
TEST(DirectoryCache, KeyForm) {
  EXPECT_EQ(directoryCacheKey("city", "г. Тверь", {{"province_id", "3"}}), "city_|тверь_province_id=3;");
  EXPECT_EQ(directoryCacheKey("province", "Тверская обл", {}), "province_обл.|тверская_");
  directoryName typed(identityOfTypedName("пер", "Садовый"), identityOfName("Садовый"));
  EXPECT_EQ(directoryCacheKey("street", typed, {{"city_id", "1"}, {"area_id", "2"}}),
            "street_пер.|садовый_area_id=2;city_id=1;");
  EXPECT_EQ(directoryCacheKey("street", "Садовый переулок", {{"city_id", "1"}, {"area_id", "2"}}),
            directoryCacheKey("street", typed, {{"city_id", "1"}, {"area_id", "2"}}));
}

TEST(FindExistingID, ComparesIdentitiesWithoutCase) {
  FakeERP fake;
  fake.addObject("street", "Ленина 2-я", {{"city_id", "7"}});
  std::string lenina = fake.addObject("street", "ул. ЛЕНИНА", {{"city_id", "7"}});
  std::string sadovyLane = fake.addObject("street", "Садовый пер", {{"city_id", "7"}});
  fake.addObject("street", "Ленина", {{"city_id", "8"}});
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());

  struct Case {
    directoryName name;
    std::string want;
  } cases[] = {
      {"Ленина", lenina},
      {"улица ленина", lenina},
      {"Лёнина", ""},  // ё is not е
      {"переулок САДОВЫЙ", sadovyLane},
      {directoryName(identityOfTypedName("пер", "Садовый")), sadovyLane},
      {directoryName(identityOfTypedName("туп", "Садовый")), ""},  // another street of the same name
      {"Садовый", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findExistingID(erp, nullptr, "street", c.name, {{"city_id", "7"}}), c.want) << c.name.identity.written();
  }
  auto calls = fake.calls("get_street");
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].params, (erpParams{{"city_id", "7"}, {"limit", "1000"}}));
}

// The identity is looked for in the whole list first; the bare name only when no object has it.
TEST(FindExistingID, BareNameIsTheSecondChoice) {
  FakeERP fake;
  std::string bare = fake.addObject("street", "Ленина", {{"city_id", "7"}});
  std::string boulevard = fake.addObject("street", "б-р Ленина", {{"city_id", "7"}});
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  auto typed = [](const char* type) {
    return directoryName(identityOfTypedName(type, "Ленина"), identityOfName("Ленина"));
  };
  EXPECT_EQ(findExistingID(erp, nullptr, "street", typed("бульвар"), {{"city_id", "7"}}), boulevard);
  EXPECT_EQ(findExistingID(erp, nullptr, "street", typed("пр-кт"), {{"city_id", "7"}}), bare);
  EXPECT_EQ(findExistingID(erp, nullptr, "street", directoryName(identityOfTypedName("пр-кт", "Ленина")),
                           {{"city_id", "7"}}),
            "");
}

TEST(GetOrCreate, FindsCreatesAndCaches) {
  FakeERP fake;
  std::string existing = fake.addObject("city", "г. Тверь", {{"province_id", "3"}});
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());

  EXPECT_EQ(getOrCreate(erp, nullptr, "city", "Тверь", {{"province_id", "3"}}), existing);
  EXPECT_EQ(getOrCreate(erp, nullptr, "city", "город Тверь", {{"province_id", "3"}}), existing);
  std::string created = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", existing}}).value();
  EXPECT_FALSE(created.empty());
  EXPECT_EQ(getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", existing}}), created);
  EXPECT_EQ(fake.actions(), (std::vector<std::string>{"get_city", "get_street", "add_street"}));
  auto add = fake.calls("add_street");
  EXPECT_EQ(add[0].params, (erpParams{{"name", "Ленина"}, {"city_id", existing}}));
  EXPECT_EQ(erp.cache.size(), 2u);
}

// A new object is created under its identity's written name: the type word as the table writes
// it, in front, and nothing for улица and город.
TEST(GetOrCreate, CreatesUnderTheWrittenName) {
  struct Case {
    directoryName name;
    const char* written;
  } cases[] = {
      {"Садовый переулок", "пер. Садовый"},
      {directoryName(identityOfTypedName("туп", "Садовый")), "туп. Садовый"},
      {directoryName(identityOfTypedName("ул", "Набережная")), "Набережная"},
      {directoryName(identityOfTypedName("пр-кт", "Мира")), "пр-т Мира"},
      {"улица Ленина", "Ленина"},
  };
  for (const auto& c : cases) {
    FakeERP fake;
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    ASSERT_TRUE(getOrCreate(erp, nullptr, "street", c.name, {{"city_id", "1"}})) << c.written;
    auto add = fake.calls("add_street");
    ASSERT_EQ(add.size(), 1u) << c.written;
    EXPECT_EQ(add[0].params.at("name"), c.written);
  }
}

// A hand-typed "Ленина" in the ERP is the register's "б-р Ленина" when the register lets the
// bare name stand for it (no other street of the settlement has that name); otherwise the
// boulevard is created beside it.
TEST(GetOrCreate, BareNameFoundOnlyWhereAllowed) {
  for (bool bareAllowed : {true, false}) {
    FakeERP fake;
    std::string handTyped = fake.addObject("street", "Ленина", {{"city_id", "1"}});
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    std::optional<directoryIdentity> bare;
    if (bareAllowed) bare = identityOfName("Ленина");
    auto id = getOrCreate(erp, nullptr, "street", directoryName(identityOfTypedName("б-р", "Ленина"), bare),
                          {{"city_id", "1"}});
    ASSERT_TRUE(id) << bareAllowed;
    auto add = fake.calls("add_street");
    if (bareAllowed) {
      EXPECT_EQ(*id, handTyped);
      EXPECT_TRUE(add.empty());
    } else {
      EXPECT_NE(*id, handTyped);
      ASSERT_EQ(add.size(), 1u);
      EXPECT_EQ(add[0].params, (erpParams{{"name", "б-р Ленина"}, {"city_id", "1"}}));
    }
  }
}

TEST(GetOrCreate, SameNameUnderTwoParentsIsTwoObjects) {
  FakeERP fake;
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  auto a = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}});
  auto b = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}, {"area_id", "2"}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fake.calls("get_street").size(), 2u);
  EXPECT_EQ(erp.cache.size(), 2u);
}

// A failed creation is the row's failure with the reason, and is asked again next time.
TEST(GetOrCreate, FailuresAreNeverCached) {
  struct Case {
    Json creation;
    const char* error;
  } cases[] = {
      {Json::object(), "ERP не сообщил номер нового объекта"},
      {Json{{"Id", ""}}, "ERP не сообщил номер нового объекта"},
      {Json{{"Id", " "}}, "ERP не сообщил номер нового объекта"},
      {Json{{"error", "denied"}}, "denied"},
  };
  for (const auto& c : cases) {
    FakeERP fake;
    fake.script("add_province", [&](const erpParams&) { return std::optional<Json>(c.creation); });
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    for (int ask = 0; ask < 2; ++ask) {
      auto id = getOrCreate(erp, nullptr, "province", "обл. Тверская", {});
      ASSERT_FALSE(id) << c.creation.dump();
      EXPECT_EQ(id.error().text, c.error);
      EXPECT_FALSE(id.error().unsent);
    }
    EXPECT_TRUE(erp.cache.empty());
    EXPECT_EQ(fake.actions(), (std::vector<std::string>{"get_province", "add_province", "get_province", "add_province"}));
  }
}

// A lookup that failed says nothing of whether the object is there: nothing is created on it,
// the failure is the caller's, and nothing is remembered.
TEST(GetOrCreate, FailedLookupCreatesNothing) {
  struct Case {
    long status;
    const char* body;
    const char* error;
  } cases[] = {
      {502, "<html>Bad Gateway</html>", "ERP недоступен: ответ HTTP 502"},
      {200, "<html>login</html>", "ERP недоступен: ответ не в формате JSON"},
      {200, R"({"Result":"ERROR","error":"Нет прав на раздел"})", "ERP ответил: Нет прав на раздел"},
      {200, R"({"Result":"fail"})", "ERP ответил: fail"},
  };
  for (const auto& c : cases) {
    FakeERP fake;
    fake.reply("get_city", c.status, c.body);
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    auto id = getOrCreate(erp, nullptr, "city", "Тверь", {{"province_id", "3"}});
    ASSERT_FALSE(id) << c.body;
    EXPECT_EQ(id.error().text, c.error);
    EXPECT_FALSE(id.error().unsent);
    EXPECT_FALSE(id.error().writeRefused) << c.body;
    EXPECT_EQ(fake.actions(), (std::vector<std::string>{"get_city"})) << c.body;
    EXPECT_TRUE(erp.cache.empty());
    EXPECT_EQ(findExistingID(erp, nullptr, "city", "Тверь", {{"province_id", "3"}}).error().text, c.error);
  }
}

// A list that fills its page of 1000 is asked on from offset 1000; an object past the first page
// is found there, and one that is on neither is created.
TEST(GetOrCreate, FullPageIsAskedOn) {
  struct Case {
    int before;  // streets listed before Ленина
    bool listed;
    size_t pages;
  } cases[] = {
      {999, true, 2},     // the last of exactly 1000: the empty second page ends the list
      {1000, true, 2},    // the first of the second page
      {1000, false, 2},   // exactly 1000 others
      {2000, false, 3},
      {998, false, 1},    // a short page ends the list at once
  };
  for (const auto& c : cases) {
    FakeERP fake;
    for (int i = 0; i < c.before; ++i) fake.addObject("street", "Улица " + std::to_string(i), {{"city_id", "1"}});
    std::string lenina = c.listed ? fake.addObject("street", "ул Ленина", {{"city_id", "1"}}) : "";
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    auto id = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}});
    ASSERT_TRUE(id) << c.before;
    auto pages = fake.calls("get_street");
    ASSERT_EQ(pages.size(), c.pages) << c.before;
    for (size_t p = 0; p < pages.size(); ++p) {
      EXPECT_EQ(pages[p].params.at("limit"), "1000");
      EXPECT_EQ(pages[p].params.count("offset") ? pages[p].params.at("offset") : "", p ? std::to_string(p * 1000) : "");
    }
    if (c.listed) {
      EXPECT_EQ(*id, lenina);
      EXPECT_TRUE(fake.calls("add_street").empty());
    } else {
      EXPECT_EQ(fake.calls("add_street").size(), 1u);
    }
  }
}

// An ERP that answers the first page again instead of paging has told only part of the list:
// the lookup fails rather than create an object that may stand past the first page.
TEST(GetOrCreate, ListThatRepeatsItsFirstPageFailsTheLookup) {
  FakeERP fake;
  fake.paging = false;
  for (int i = 0; i < 1000; ++i) fake.addObject("street", "Улица " + std::to_string(i), {{"city_id", "1"}});
  fake.addObject("street", "Ленина", {{"city_id", "1"}});
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  auto id = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, "ERP не листает список get_street дальше первых 1000 записей");
  EXPECT_EQ(fake.actions(), (std::vector<std::string>{"get_street", "get_street"}));
  EXPECT_TRUE(erp.cache.empty());
  EXPECT_FALSE(findExistingID(erp, nullptr, "street", "Улица 5", {{"city_id", "1"}}))
      << "even an object on the first page: the list as a whole is not known";
}

TEST(GetOrCreate, NumericIdentifiersBecomeText) {
  FakeERP fake;
  fake.script("add_area", [](const erpParams&) { return std::optional<Json>(Json{{"Id", 17.0}}); });
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  EXPECT_EQ(getOrCreate(erp, nullptr, "area", "мкр Лесной", {{"city_id", "1"}}), "17");
}

// A page of rows in two settlements, each with the street Ленина written three ways and the
// street Мира, pushed by 20 workers; run many times, since a doubled search or creation shows
// only under some interleavings. House numbers carry the spelling: 100s to 300s are Ленина.
TEST(GetOrCreateInParallel, EveryObjectOfAPageSearchedAndCreatedOnce) {
  const std::vector<std::string> spellings = {"ул. Ленина", "Ленина ул", "улица Ленина", "Мира"};
  std::vector<erpRow> rows;
  for (int h = 1; h <= 10; ++h) {
    for (size_t s = 0; s < spellings.size(); ++s) {
      for (const char* city : {"Тверь", "Торжок"}) {
        std::string number = std::to_string((s + 1) * 100 + h);
        erpRow row;
        row.ProvinceName = "Тверская обл";
        row.DistrictName = "Калининский р-н";
        row.CityName = city;
        row.StreetName = spellings[s];
        row.HouseNum = number;
        row.HouseGUID = city + number;
        rows.push_back(row);
      }
    }
  }
  rowGeocoder noGeocoder = [](std::string_view) { return std::optional<geocodedPoint>(); };
  for (int run = 0; run < 40; ++run) {
    FakeERP fake;
    fake.latency = 1ms;
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    auto results = pushRowsParallel(
        rows, [&](const erpRow& row) { return processOneRow(noGeocoder, erp, pushOptions{}, row); },
        [] { return false; });

    ASSERT_EQ(results.size(), rows.size());
    for (const auto& r : results) ASSERT_EQ(r.status, "Added") << r.addr;
    const std::pair<const char*, size_t> distinctObjects[] = {{"province", 1}, {"district", 1}, {"city", 2}, {"street", 4}};
    for (auto [kind, objects] : distinctObjects) {
      ASSERT_EQ(fake.calls(std::string("get_") + kind).size(), objects) << kind << ", run " << run;
      ASSERT_EQ(fake.calls(std::string("add_") + kind).size(), objects) << kind << ", run " << run;
    }
    std::map<std::pair<std::string, bool>, std::set<std::string>> streetIDs;  // (city id, Ленина?) → ids
    std::set<std::string> allStreetIDs;
    for (const auto& c : fake.calls("add_house")) {
      bool lenina = c.params.at("number") < "400";
      streetIDs[{c.params.at("city_id"), lenina}].insert(c.params.at("street_id"));
      allStreetIDs.insert(c.params.at("street_id"));
    }
    ASSERT_EQ(streetIDs.size(), 4u);
    for (const auto& [street, ids] : streetIDs) ASSERT_EQ(ids.size(), 1u) << "run " << run;
    ASSERT_EQ(allStreetIDs.size(), 4u) << "Ленина of Тверь and of Торжок are two streets, run " << run;
  }
}

// Five different streets of two settlements, Ленина (written three ways) and Мира in both,
// asked by 20 workers at once: the fake holds each search until five are under way together,
// which only happens when different objects of one kind are searched side by side.
TEST(GetOrCreateInParallel, DifferentObjectsOfOneKindProceedTogether) {
  struct Object {
    std::vector<std::string> spellings;
    erpParams parents;
  };
  const std::vector<Object> objects = {
      {{"ул. Ленина", "Ленина ул", "улица Ленина"}, {{"city_id", "1"}}},
      {{"Мира"}, {{"city_id", "1"}}},
      {{"Садовая ул"}, {{"city_id", "1"}}},
      {{"Ленина"}, {{"city_id", "2"}}},
      {{"Мира"}, {{"city_id", "2"}}},
  };
  for (int run = 0; run < 10; ++run) {
    FakeERP fake;
    UnderWay streets("street", objects.size());
    fake.around = streets.hook();
    erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
    std::vector<std::string> ids(20);
    onWorkers(20, [&](int i) {
      const Object& o = objects[i % objects.size()];
      const std::string& spelling = o.spellings[(i / objects.size()) % o.spellings.size()];
      ids[i] = getOrCreate(erp, nullptr, "street", spelling, o.parents).value_or("");
    });

    ASSERT_TRUE(streets.met()) << "searches of different streets never ran together, run " << run;
    EXPECT_EQ(streets.peak(), objects.size());
    EXPECT_EQ(fake.calls("get_street").size(), objects.size());
    EXPECT_EQ(fake.calls("add_street").size(), objects.size());
    std::set<std::string> distinct;
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(ids[i].empty());
      EXPECT_EQ(ids[i], ids[i % objects.size()]) << "worker " << i;
      distinct.insert(ids[i]);
    }
    EXPECT_EQ(distinct.size(), objects.size());
  }
}

// A creation that fails is not remembered: each of 20 workers waiting for the object asks the
// ERP again in turn, never two at once, and once the ERP creates it the answer is kept.
TEST(GetOrCreateInParallel, FailureRetriedByEveryAskerOneAtATime) {
  FakeERP fake;
  fake.latency = 1ms;
  UnderWay streets("street");
  fake.around = streets.hook();
  fake.script("add_street", [](const erpParams&) { return std::optional<Json>(Json{{"error", "busy"}}); });
  erpIntegrator erp("http://erp.local/api.php", "k", fake.transport());
  std::vector<std::string> ids(20, "unset");
  onWorkers(20, [&](int i) {
    auto id = getOrCreate(erp, nullptr, "street", "Ленина", {{"city_id", "1"}});
    ids[i] = id ? *id : id.error().text;
  });

  for (const auto& id : ids) EXPECT_EQ(id, "busy");
  EXPECT_EQ(fake.calls("get_street").size(), 20u);
  EXPECT_EQ(fake.calls("add_street").size(), 20u);
  EXPECT_EQ(streets.peak(), 1u);
  EXPECT_TRUE(erp.cache.empty());

  fake.script("add_street", [](const erpParams&) { return std::optional<Json>(); });  // the ERP recovers
  onWorkers(20, [&](int i) {
    ids[i] = getOrCreate(erp, nullptr, "street", "улица Ленина", {{"city_id", "1"}}).value_or("");
  });
  EXPECT_FALSE(ids[0].empty());
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(fake.calls("add_street").size(), 21u);
  EXPECT_EQ(erp.cache.size(), 1u);
}
