// The kept geocoder answers: what is kept and how long, the file beside `.env` (owner-only,
// no key in it), expiry, and the words of the services' refusals that stop a run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "geocode/geocode_cache.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"
#include "temporary_directory.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

geocodeResult housePoint() { return geocodeResult::point(56.85, 35.9, "house"); }

geocodeResult refused() {
  geocodeResult r = geocodeResult::failure("HTTP 429");
  r.refusal = "Nominatim ограничил запросы (HTTP 429)";
  return r;
}

}  // namespace

TEST(GeocodeCache, KeepDays) {
  struct Case {
    const char* name;
    geocodeResult answer;
    long long days;
  };
  const Case cases[] = {
      {"house", housePoint(), 180},
      {"unstated level", geocodeResult::point(56.85, 35.9, "unstated"), 180},
      {"accepted street point", geocodeResult::point(56.85, 35.9, "street"), 30},
      {"only a street found", geocodeResult::notHouse("найдена только улица"), 30},
      {"nothing found", geocodeResult::failure("Не найдено"), 30},
      {"server error", geocodeResult::failure("HTTP 500"), 0},
      {"unreadable", geocodeResult::failure("Некорректный ответ геокодера"), 0},
      {"refusal", refused(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(geocodeKeepDays(c.answer, 180), c.days) << c.name;
  EXPECT_EQ(geocodeKeepDays(housePoint(), 0), 0);
}

TEST(GeocodeCache, ServiceKeyNamesHostOnly) {
  EXPECT_EQ(geocodeServiceKey("yandex", "https://user:secret@Geocode-Maps.yandex.ru/1.x/?apikey=k", false),
            "yandex geocode-maps.yandex.ru");
  EXPECT_EQ(geocodeServiceKey("nominatim", "http://127.0.0.1:8080/nominatim", true),
            "nominatim 127.0.0.1:8080 street-level");
}

TEST(GeocodeCache, KeepsFindsAndExpires) {
  fs::path dir = makeTemporaryDirectory("vemora-geocache-");
  std::string path = (dir / kGeocodeCacheFileName).string();
  const std::time_t day = 86400, now = 1'800'000'000;
  {
    GeocodeCache cache(path, 180);
    EXPECT_FALSE(fs::exists(path));  // opened by the first use only
    cache.store("nominatim host", "Россия, г Тверь, ул Ленина, д. 5", housePoint(), now);
    cache.store("nominatim host", "Россия, г Тверь, ул Ленина, д. 7", geocodeResult::failure("Не найдено"), now);
    cache.store("nominatim host", "Россия, г Тверь, ул Ленина, д. 9", refused(), now);
    auto found = cache.find("nominatim host", "Россия, г Тверь, ул Ленина, д. 5", now + 179 * day);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->succeeded());
    EXPECT_EQ(*found->lat, 56.85);
    EXPECT_EQ(*found->lon, 35.9);
    EXPECT_EQ(found->precision, "house");
    EXPECT_FALSE(cache.find("nominatim host", "Россия, г Тверь, ул Ленина, д. 5", now + 181 * day));
    EXPECT_FALSE(cache.find("yandex host", "Россия, г Тверь, ул Ленина, д. 5", now));
    EXPECT_FALSE(cache.find("nominatim host", "Россия, г Тверь, ул Ленина, д.  5", now));
    auto missing = cache.find("nominatim host", "Россия, г Тверь, ул Ленина, д. 7", now + 29 * day);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->errText, "Не найдено");
    EXPECT_FALSE(cache.find("nominatim host", "Россия, г Тверь, ул Ленина, д. 7", now + 31 * day));
    EXPECT_FALSE(cache.find("nominatim host", "Россия, г Тверь, ул Ленина, д. 9", now));
  }
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  fs::remove_all(dir);
}

TEST(GeocodeCache, AFileThatCannotBeOpenedKeepsNothing) {
  fs::path dir = makeTemporaryDirectory("vemora-geocache-");
  GeocodeCache cache((dir / "missing" / kGeocodeCacheFileName).string(), 180);
  cache.store("s", "q", housePoint());
  EXPECT_FALSE(cache.find("s", "q"));
  fs::remove_all(dir);
}

TEST(GeocodeRefusals, WordsOfTheServices) {
  struct Case {
    long status;
    const char* body;
    const char* nominatim;
    const char* yandex;
  };
  const Case cases[] = {
      {429, "", "Nominatim ограничил запросы (HTTP 429)", "Yandex: исчерпан суточный лимит ключа"},
      {403, R"({"statusCode":403,"error":"Forbidden","message":"Limit is exceeded"})",
       "Nominatim ограничил запросы (HTTP 403)", "Yandex: исчерпан суточный лимит ключа"},
      {403, R"({"statusCode":403,"error":"Forbidden","message":"Invalid api key"})", "", "Yandex отклонил ключ"},
      {403, "Access blocked: see the usage policy", "Nominatim ограничил запросы (HTTP 403)", "Yandex отклонил ключ"},
      {401, "", "", "Yandex отклонил ключ"},
      {500, "limit", "", ""},
      {404, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nominatimRefusal(c.status, c.body), c.nominatim) << c.status << " " << c.body;
    EXPECT_EQ(yandexRefusal(c.status, c.body), c.yandex) << c.status << " " << c.body;
  }
}
