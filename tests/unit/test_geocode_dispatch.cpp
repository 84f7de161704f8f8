// Geocoding dispatch: readiness texts, the provider dispatch with its Nominatim-to-Yandex fallback
// (through injected lookups), and the pause arithmetic (through an injected sleeper).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"
#include "geocode/geocode_services.h"

using namespace vemora;
using namespace std::chrono_literals;

namespace {

GeocoderConfig config(std::string provider, bool fallback = true, std::string key = "", double osmDelay = 1.0) {
  GeocoderConfig cfg;
  cfg.provider = std::move(provider);
  cfg.fallbackToYandex = fallback;
  cfg.yandexAPIKey = std::move(key);
  cfg.osmDelay = osmDelay;
  return cfg;
}

}  // namespace

TEST(GeocoderReady, Texts) {
  const std::string needKey =
      "Геокодер Yandex: укажите ключ в «Параметры» или переменную окружения YANDEX_GEOCODER_API_KEY "
      "(либо в «Параметры» выберите геокодер OpenStreetMap)";
  struct Case {
    GeocoderConfig cfg;
    bool ready;
    std::string message;
  } cases[] = {
      {config("osm"), true, ""},
      {config("osm", false, ""), true, ""},
      {config("yandex", true, "key"), true, ""},
      {config("yandex", true, ""), false, needKey},
      {config("yandex", true, " \t\u00a0"), false, needKey},
      {config("google"), false, "Геокодер не настроен: неизвестный GEOCODER_PROVIDER=\"google\""},
      {config(""), false, "Геокодер не настроен: неизвестный GEOCODER_PROVIDER=\"\""},
      {config("OSM"), false, "Геокодер не настроен: неизвестный GEOCODER_PROVIDER=\"OSM\""},
      {config("гео\"\n"), false, "Геокодер не настроен: неизвестный GEOCODER_PROVIDER=\"гео\\\"\\n\""},
  };
  for (const auto& c : cases) {
    geocoderReadiness r = coordinatesGeocoderReady(c.cfg);
    EXPECT_EQ(r.ready, c.ready) << c.cfg.provider;
    EXPECT_EQ(r.message, c.message) << c.cfg.provider;
  }
}

// Every combination of provider × fallback flag × key × Nominatim outcome × Yandex outcome.
TEST(GeocodeStreet, FallbackMatrix) {
  const geocodeResult nomPoint = geocodeResult::point(55.1, 37.1);
  const geocodeResult nomRoad = geocodeResult::notHouse("найдена только улица");
  const geocodeResult nomError = geocodeResult::failure("HTTP 500");
  const geocodeResult yaPoint = geocodeResult::point(55.2, 37.2);
  const geocodeResult yaError = geocodeResult::failure("Не найдено");
  const std::string query = "Россия, г Москва, ул Ленина, д. 5";

  for (std::string provider : {"osm", "yandex", "google"}) {
    for (bool fallback : {true, false}) {
      for (std::string key : {"", " \t", "key"}) {
        for (const geocodeResult* nomp : {&nomPoint, &nomRoad, &nomError}) {
          for (const geocodeResult* yap : {&yaPoint, &yaError}) {
            const geocodeResult& nom = *nomp;
            const geocodeResult& ya = *yap;
            int nomCalls = 0, yaCalls = 0;
            geocodeLookups lookups{
                [&](std::string_view q) {
                  ++nomCalls;
                  EXPECT_EQ(q, query);
                  return nom;
                },
                [&](std::string_view q) {
                  ++yaCalls;
                  EXPECT_EQ(q, query);  // the text the dispatch received, not a cleaned one
                  return ya;
                },
            };
            geocodeResult got = geocodeStreet(config(provider, fallback, key), lookups, query);
            std::string label = provider + " fallback=" + (fallback ? "on" : "off") + " key=[" + key +
                                "] nom=[" + nom.errText + (nom.lat ? "point" : "") + "] ya=[" + ya.errText +
                                (ya.lat ? "point" : "") + "]";

            geocodeResult want;
            int wantNom = 0, wantYa = 0;
            if (provider == "yandex") {
              wantYa = 1;
              want = ya;
            } else if (provider == "osm") {
              wantNom = 1;
              bool nomFailed = nomp != &nomPoint;
              wantYa = fallback && nomFailed && key == "key" ? 1 : 0;
              // Yandex replaces Nominatim's answer only when it found the point.
              want = wantYa && yap == &yaPoint ? ya : nom;
            } else {
              want = geocodeResult::failure("Неизвестный GEOCODER_PROVIDER: \"google\"");
            }
            EXPECT_EQ(nomCalls, wantNom) << label;
            EXPECT_EQ(yaCalls, wantYa) << label;
            EXPECT_EQ(got.lat, want.lat) << label;
            EXPECT_EQ(got.lon, want.lon) << label;
            EXPECT_EQ(got.errText, want.errText) << label;
            EXPECT_EQ(got.approximate, want.approximate) << label;
          }
        }
      }
    }
  }
}

TEST(GeocodeStreet, FailedFallbackShowsNominatimsResult) {
  geocodeLookups lookups{[](std::string_view) { return geocodeResult::notHouse("найдена только улица"); },
                         [](std::string_view) { return geocodeResult::failure("HTTP 403"); }};
  geocodeResult r = geocodeStreet(config("osm", true, "key"), lookups, "x");
  EXPECT_FALSE(r.lat);
  EXPECT_EQ(r.errText, "найдена только улица");  // what Nominatim found, never Yandex's message
  EXPECT_TRUE(r.approximate);

  lookups.nominatim = [](std::string_view) { return geocodeResult::failure("Не найдено"); };
  EXPECT_EQ(geocodeStreet(config("osm", true, "key"), lookups, "x").errText, "Не найдено");
}

TEST(GeocodeStreet, WithoutClientNothingCrashes) {
  Geocoder geocoder;  // no HTTP client set
  geocoder.config = config("osm", true, "key");
  geocodeResult r = geocodeStreet(geocoder, "Москва");
  EXPECT_FALSE(r.lat);
  EXPECT_FALSE(r.errText.empty());
}

namespace {

struct Recorder {
  std::vector<std::chrono::nanoseconds> slept;
  geocodeSleeper sleeper() {
    return [this](std::chrono::nanoseconds d) { slept.push_back(d); };
  }
};

using Ns = std::vector<std::chrono::nanoseconds>;
constexpr auto kMax = std::chrono::nanoseconds(std::numeric_limits<long long>::max());

}  // namespace

TEST(GeocodeThrottlePause, Arithmetic) {
  struct Case {
    GeocoderConfig cfg;
    Ns want;
  } cases[] = {
      {config("osm", true, "", 1.0), {1s}},
      {config("osm", true, "", 0.25), {250ms}},
      {config("osm", true, "", 2.5), {2500ms}},
      {config("osm", true, "", 1.0000000019), {1000000001ns}},  // truncated, not rounded
      {config("osm", true, "", 0.0000000019), {1ns}},
      {config("osm", true, "", 1e-10), {}},  // truncates to nothing: no wait
      {config("osm", true, "", 0), {}},
      {config("osm", true, "", -3), {}},
      {config("osm", true, "", std::nan("")), {}},
      {config("osm", true, "", 1e300), {kMax}},
      {config("yandex", true, "", 5), {150ms}},
      {config("yandex", true, "", -3), {150ms}},
      {config("google", true, "", 5), {150ms}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    geocodeThrottlePause(c.cfg, rec.sleeper());
    EXPECT_EQ(rec.slept, c.want) << c.cfg.provider << " " << c.cfg.osmDelay;
  }
}

TEST(SleepAfterHouse, Arithmetic) {
  struct Case {
    GeocoderConfig cfg;
    long long ms;
    Ns want;
  } cases[] = {
      {config("osm", true, "", 1.0), 0, {}},  // 0 ms: no wait at all, whatever the provider
      {config("yandex"), 0, {}},
      {config("osm", true, "", 1.0), 1500, {1500ms}},
      {config("yandex"), 7, {7ms}},
      {config("osm", true, "", 1.0), -1, {1300ms}},
      {config("osm", true, "", 0.5), -100, {800ms}},
      {config("osm", true, "", 0.0000000019), -1, {300000001ns}},
      {config("osm", true, "", -3), -1, {300ms}},  // negative delay counts as 0, the 300 ms stay
      {config("osm", true, "", 1e300), -1, {kMax}},
      {config("yandex", true, "", 9), -1, {200ms}},
      {config("google"), -1, {200ms}},
      {config("osm"), std::numeric_limits<long long>::max(), {kMax}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    sleepAfterHouse(c.cfg, c.ms, rec.sleeper());
    EXPECT_EQ(rec.slept, c.want) << c.cfg.provider << " " << c.cfg.osmDelay << " " << c.ms;
  }
}

TEST(GeocodeThrottlePause, DefaultSleeperReallyWaits) {
  auto start = std::chrono::steady_clock::now();
  geocodeThrottlePause(config("osm", true, "", 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}
