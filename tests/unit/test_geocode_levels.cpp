// What the geocoders say they found, through the dispatch: every level each service names, the
// level fields absent, points that are no coordinates, the street-level setting, and the
// Nominatim-to-Yandex fallback on each of them.

#include <gtest/gtest.h>

#include <cmath>

#include "geocode/geocode_dispatch.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"

using namespace vemora;

namespace {

// What a call should give: a point, or no point with a message, approximate or not.
struct Want {
  std::optional<double> lat, lon;
  std::string errText;
  bool approximate = false;
};

Want point(double lat, double lon) { return {lat, lon, "", false}; }
Want failed(std::string text) { return {{}, {}, std::move(text), false}; }
Want onlyFound(std::string text) { return {{}, {}, std::move(text), true}; }

const std::string kStreet = "найдена только улица";
const std::string kSettlement = "найден только населённый пункт";
const std::string kZero = "Нулевая точка (0, 0) в ответе";

bool acceptedWithStreetLevel(const Want& w) {
  return w.errText == kStreet || w.errText == "найден только соседний дом" ||
         w.errText == "найдено только примерное место дома на улице";
}

void expectResult(const geocodeResult& got, const Want& want, const std::string& label) {
  EXPECT_EQ(got.lat, want.lat) << label;
  EXPECT_EQ(got.lon, want.lon) << label;
  EXPECT_EQ(got.errText, want.errText) << label;
  EXPECT_EQ(got.approximate, want.approximate) << label;
  if (got.lat) {
    EXPECT_FALSE(std::signbit(*got.lat) && *got.lat == 0) << label << ": no -0 in a coordinate text";
  }
}

GeocoderConfig config(std::string provider, bool fallback, bool acceptStreetLevel) {
  GeocoderConfig cfg;
  cfg.provider = std::move(provider);
  cfg.fallbackToYandex = fallback;
  cfg.yandexAPIKey = "key";
  cfg.acceptStreetLevel = acceptStreetLevel;
  return cfg;
}

std::string yandexBody(const std::string& pos, const std::string& metaData) {
  std::string geoObject = R"({"Point":{"pos":")" + pos + "\"}";
  if (!metaData.empty()) geoObject += R"(,"metaDataProperty":{"GeocoderMetaData":)" + metaData + "}";
  return R"({"response":{"GeoObjectCollection":{"featureMember":[{"GeoObject":)" + geoObject + "}}]}}}";
}

// The answer bodies stand in for the services; the dispatch parses them as the clients do.
geocodeLookups answering(const GeocoderConfig& cfg, std::string nominatimBody, std::string yandexBody) {
  return {[=](std::string_view) { return parseNominatimAnswer(nominatimBody, cfg.acceptStreetLevel); },
          [=](std::string_view) { return parseYandexAnswer(yandexBody, cfg.acceptStreetLevel); }};
}

const std::string kYandexHouse = yandexBody("37.2 55.2", R"({"precision":"exact","kind":"house"})");
const std::string kYandexStreet = yandexBody("37.3 55.3", R"({"precision":"street","kind":"street"})");
const std::string kNominatimNothing = "[]";

}  // namespace

TEST(GeocodeLevels, YandexAnswers) {
  const std::string pos = "37.6 55.7";
  struct Case {
    std::string pos;
    std::string metaData;  // the GeocoderMetaData object; "" sends none
    Want want;
  } cases[] = {
      {pos, R"({"precision":"exact","kind":"house"})", point(55.7, 37.6)},
      {pos, R"({"precision":"number","kind":"house"})", point(55.7, 37.6)},
      {pos, R"({"precision":"near","kind":"house"})", onlyFound("найден только соседний дом")},
      {pos, R"({"precision":"range","kind":"house"})", onlyFound("найдено только примерное место дома на улице")},
      {pos, R"({"precision":"street","kind":"street"})", onlyFound(kStreet)},
      {pos, R"({"precision":"other","kind":"locality"})", onlyFound(kSettlement)},
      {pos, R"({"precision":"other","kind":"district"})", onlyFound("найден только район")},
      {pos, R"({"precision":"other","kind":"province"})", onlyFound("найден только регион")},
      {pos, R"({"precision":"other","kind":"metro"})", onlyFound("найден не дом, а объект «metro»")},
      {pos, R"({"precision":"other"})", onlyFound("найден не дом, а другой объект")},
      {pos, R"({"precision":"unheard-of","kind":"house"})", onlyFound("найден не дом, а другой объект")},
      {pos, R"({"precision":"other","kind":"x\n\"y"})", onlyFound("найден не дом, а другой объект")},
      {pos, R"({"precision":"exact","kind":"street"})", onlyFound(kStreet)},  // a kind coarser than a house wins
      // Without "precision" the kind alone says what was found; without both, nothing is said.
      {pos, R"({"kind":"locality"})", onlyFound(kSettlement)},
      {pos, R"({"kind":"house"})", point(55.7, 37.6)},
      {pos, R"({"precision":null,"kind":null,"text":"Россия"})", point(55.7, 37.6)},
      {pos, "", point(55.7, 37.6)},
      // Points that are no coordinates fail whatever the level says. The pair is "lon lat".
      {"500 95", R"({"precision":"exact","kind":"house"})",
       failed("Точка вне допустимых пределов: широта 95, долгота 500")},
      {"-200 -91", "", failed("Точка вне допустимых пределов: широта -91, долгота -200")},
      {"1e308 1e308", "", failed("Точка вне допустимых пределов: широта 1e+308, долгота 1e+308")},
      {"180.0000001 0", "", failed("Точка вне допустимых пределов: широта 0, долгота 180.0000001")},
      {"500 95", R"({"precision":"street","kind":"street"})",
       failed("Точка вне допустимых пределов: широта 95, долгота 500")},
      {"1e-320 4.9e-324", "", failed(kZero)},
      {"0 0", "", failed(kZero)},
      {"-0 -0", "", failed(kZero)},
      {"0.000006 -0.000006", "", failed(kZero)},  // under a metre from (0, 0)
      {"NaN 55.7", "", failed("Разбор ответа геокодера")},
      // The edges of the map are on it; a metre and more from (0, 0) is a point; -0 is written 0.
      {"-180 90", "", point(90, -180)},
      {"0.00001 -0", "", point(0, 0.00001)},
  };
  for (const auto& c : cases) {
    for (bool acceptStreetLevel : {false, true}) {
      std::string label = c.pos + " " + c.metaData + (acceptStreetLevel ? " accepting streets" : "");
      Want want = c.want;
      if (acceptStreetLevel && acceptedWithStreetLevel(want)) want = point(55.7, 37.6);

      GeocoderConfig yandex = config("yandex", false, acceptStreetLevel);
      std::string body = yandexBody(c.pos, c.metaData);
      expectResult(geocodeStreet(yandex, answering(yandex, kNominatimNothing, body), "q"), want, label);

      // As the fallback after Nominatim found nothing: Yandex's answer counts only as a success.
      GeocoderConfig fallback = config("osm", true, acceptStreetLevel);
      Want afterNominatim = want.errText.empty() ? want : failed("Не найдено");
      expectResult(geocodeStreet(fallback, answering(fallback, kNominatimNothing, body), "q"), afterNominatim,
                   label + " as the fallback");
    }
  }
}

TEST(GeocodeLevels, NominatimAnswers) {
  struct Case {
    std::string place;  // members of the first place besides "lat":"55.7","lon":"37.6"
    Want want;
  } cases[] = {
      {R"("class":"building","type":"yes","addresstype":"building","place_rank":30)", point(55.7, 37.6)},
      {R"("class":"place","type":"house","addresstype":"place","place_rank":30)", point(55.7, 37.6)},
      {R"("class":"amenity","type":"school","addresstype":"amenity","place_rank":30)", point(55.7, 37.6)},
      {R"("class":"amenity","place_rank":"28")", point(55.7, 37.6)},
      {R"("class":"building")", point(55.7, 37.6)},
      {R"("class":"highway","type":"residential","addresstype":"road","place_rank":26)", onlyFound(kStreet)},
      {R"("class":"highway","type":"bus_stop","place_rank":30)", onlyFound(kStreet)},  // on the road
      {R"("class":"landuse","type":"residential","place_rank":27)", onlyFound(kStreet)},
      {R"("class":"place","type":"village","addresstype":"village","place_rank":19)", onlyFound(kSettlement)},
      {R"("class":"boundary","type":"administrative","addresstype":"city","place_rank":16)",
       onlyFound(kSettlement)},
      {R"("class":"place","type":"suburb","addresstype":"suburb","place_rank":20)",
       onlyFound("найден только район")},
      {R"("class":"boundary","type":"administrative","addresstype":"state","place_rank":8)",
       onlyFound("найден только регион")},
      {R"("class":"boundary","type":"administrative","place_rank":12)", onlyFound("найден только регион")},
      // Without addresstype and place_rank, a place or boundary is named by its type or class.
      {R"("class":"place","type":"city")", onlyFound(kSettlement)},
      {R"("class":"boundary","type":"administrative")", onlyFound("найден не дом, а объект «boundary»")},
      {R"("addresstype":"amenity")", onlyFound("найден не дом, а объект «amenity»")},
      // No level named at all, or not in words the service uses: taken as the house.
      {R"("display_name":"x")", point(55.7, 37.6)},
      {R"("class":"Highway","place_rank":"high")", point(55.7, 37.6)},
  };
  for (const auto& c : cases) {
    for (bool acceptStreetLevel : {false, true}) {
      std::string label = c.place + (acceptStreetLevel ? " accepting streets" : "");
      Want want = c.want;
      if (acceptStreetLevel && acceptedWithStreetLevel(want)) want = point(55.7, 37.6);
      std::string body = R"([{"lat":"55.7","lon":"37.6",)" + c.place + "}]";

      GeocoderConfig alone = config("osm", false, acceptStreetLevel);
      expectResult(geocodeStreet(alone, answering(alone, body, kYandexHouse), "q"), want, label);

      // With the fallback, Yandex's house replaces anything that is not Nominatim's house;
      // Yandex's street does not replace Nominatim's answer, unless streets are accepted.
      GeocoderConfig fallback = config("osm", true, acceptStreetLevel);
      Want replaced = want.errText.empty() ? want : point(55.2, 37.2);
      expectResult(geocodeStreet(fallback, answering(fallback, body, kYandexHouse), "q"), replaced,
                   label + " falling back to a house");
      Want kept = want.errText.empty() ? want : acceptStreetLevel ? point(55.3, 37.3) : want;
      expectResult(geocodeStreet(fallback, answering(fallback, body, kYandexStreet), "q"), kept,
                   label + " falling back to a street");
    }
  }
}

TEST(GeocodeLevels, NominatimPointsThatAreNoCoordinates) {
  struct Case {
    const char* lat;
    const char* lon;
    Want want;
  } cases[] = {
      {"91", "37.6", failed("Точка вне допустимых пределов: широта 91, долгота 37.6")},
      {"55.7", "-180.5", failed("Точка вне допустимых пределов: широта 55.7, долгота -180.5")},
      {"0", "0", failed(kZero)},
      {"-0.0", "0.000001", failed(kZero)},
      {"nan", "37.6", failed("Разбор ответа геокодера")},
      {"-0", "37.6", point(0, 37.6)},
  };
  for (const auto& c : cases) {
    std::string body = std::string(R"([{"class":"building","lat":")") + c.lat + R"(","lon":")" + c.lon + "\"}]";
    GeocoderConfig alone = config("osm", false, false);
    expectResult(geocodeStreet(alone, answering(alone, body, kYandexHouse), "q"), c.want, body);
    // A broken point is a failure like any other: the fallback is tried.
    GeocoderConfig fallback = config("osm", true, false);
    expectResult(geocodeStreet(fallback, answering(fallback, body, kYandexHouse), "q"),
                 c.want.errText.empty() ? c.want : point(55.2, 37.2), body + " with the fallback");
  }
}
