// The two provider clients without the network: request building, answer parsing (every text
// of both clients' failure texts), blank inputs, and the configuration builder.

#include <gtest/gtest.h>

#include <cmath>

#include "geocode/geocode_config.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"

using namespace vemora;

namespace {

struct Want {
  std::optional<double> lat, lon;
  std::string errText;
};

void expectResult(const geocodeResult& got, const Want& want, const std::string& label) {
  EXPECT_EQ(got.lat, want.lat) << label;
  EXPECT_EQ(got.lon, want.lon) << label;
  EXPECT_EQ(got.errText, want.errText) << label;
}

std::string yandexWithPos(const std::string& posJSON) {
  return R"({"response":{"GeoObjectCollection":{"featureMember":[{"GeoObject":{"Point":{"pos":)" + posJSON +
         "}}}]}}}";
}

std::string nested(int depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

const std::string kBad = "Некорректный ответ геокодера";
const std::string kNotFound = "Не найдено";
const std::string kNoPoint = "Нет точки в ответе";
const std::string kParse = "Разбор ответа геокодера";
const std::string kStreetOnly = "найдена только улица";

}  // namespace

TEST(YandexAnswer, Table) {
  struct Case {
    std::string body;
    Want want;
  } cases[] = {
      // The pair is "lon lat".
      {yandexWithPos(R"("37.5 55.5")"), {55.5, 37.5, ""}},
      {yandexWithPos(R"("  37.5 \t  55.5 123 ")"), {55.5, 37.5, ""}},
      {yandexWithPos(R"("37.5\u00a055.5")"), {55.5, 37.5, ""}},  // fields split on Unicode white space
      {yandexWithPos(R"("-1e1 +2.5")"), {2.5, -10, ""}},
      {yandexWithPos(R"("37.5")"), {{}, {}, kParse}},
      {yandexWithPos(R"("abc 55.5")"), {{}, {}, kParse}},
      {yandexWithPos(R"("37.5 55.5x")"), {{}, {}, kParse}},
      {yandexWithPos(R"("NaN 55.5")"), {{}, {}, kParse}},
      {yandexWithPos(R"("37.5 Inf")"), {{}, {}, kParse}},
      {yandexWithPos(R"("infinity nan")"), {{}, {}, kParse}},
      {yandexWithPos(R"("1e999 55")"), {{}, {}, kParse}},
      {yandexWithPos(R"("0x1p3 55")"), {{}, {}, kParse}},
      {yandexWithPos("37.5"), {{}, {}, kParse}},  // a number has a text form, but only one field
      {yandexWithPos("[37.5, 55.5]"), {{}, {}, kParse}},
      {yandexWithPos("true"), {{}, {}, kParse}},
      {yandexWithPos(R"("")"), {{}, {}, kNoPoint}},
      {yandexWithPos(R"(" \t ")"), {{}, {}, kNoPoint}},
      {yandexWithPos("null"), {{}, {}, kNoPoint}},
      {R"({"response":{"GeoObjectCollection":{"featureMember":[{"GeoObject":{"Point":{}}}]}}})", {{}, {}, kNoPoint}},
      {R"({"response":{"GeoObjectCollection":{"featureMember":[{"Other":1}]}}})", {{}, {}, kNoPoint}},
      {R"({"response":{"GeoObjectCollection":{"featureMember":[{"GeoObject":[]}]}}})", {{}, {}, kNoPoint}},
      {R"({"response":{"GeoObjectCollection":{"featureMember":["37.5 55.5"]}}})", {{}, {}, kNoPoint}},
      // Only the first feature counts.
      {R"({"response":{"GeoObjectCollection":{"featureMember":[{},)"
       R"({"GeoObject":{"Point":{"pos":"1 2"}}}]}}})",
       {{}, {}, kNoPoint}},
      {R"({"response":{"GeoObjectCollection":{"featureMember":[]}}})", {{}, {}, kNotFound}},
      {R"({"response":{"GeoObjectCollection":{"featureMember":{"0":{}}}}})", {{}, {}, kNotFound}},
      {R"({"response":[{"GeoObjectCollection":{}}]})", {{}, {}, kNotFound}},
      {"{}", {{}, {}, kNotFound}},
      {"null", {{}, {}, kNotFound}},
      {"[]", {{}, {}, kBad}},
      {"42", {{}, {}, kBad}},
      {R"("text")", {{}, {}, kBad}},
      {"", {{}, {}, kBad}},
      {"<html>Forbidden</html>", {{}, {}, kBad}},
      {R"({"response":)", {{}, {}, kBad}},
      {R"({"a":1e999})", {{}, {}, kBad}},
      // Hostile nesting is refused, even in a member nobody reads; moderate nesting is fine.
      {R"({"junk":)" + nested(50000) + "}", {{}, {}, kBad}},
      {R"({"junk":)" + std::string(50000, '{') + "}", {{}, {}, kBad}},
      {R"({"junk":)" + nested(100) + R"(,"response":{"GeoObjectCollection":{"featureMember":[{"GeoObject":)"
       R"({"Point":{"pos":"1 2"}}}]}}})",
       {2, 1, ""}},
      // One JSON value is read, as a stream decoder does; what follows it is not looked at.
      {yandexWithPos(R"("37.5 55.5")") + " trailing", {55.5, 37.5, ""}},
  };
  for (const auto& c : cases) expectResult(parseYandexAnswer(c.body), c.want, c.body.substr(0, 200));
}

TEST(YandexAnswer, BigBodyIsReadWhole) {
  std::string body = R"({"response":{"GeoObjectCollection":{"meta":")" + std::string(3'000'000, 'x') +
                     R"(","featureMember":[{"GeoObject":{"Point":{"pos":"37.6 55.7"}}}]}}})";
  expectResult(parseYandexAnswer(body), {55.7, 37.6, ""}, "3 MB padding");
}

TEST(NominatimAnswer, Table) {
  struct Case {
    std::string body;
    Want want;
  } cases[] = {
      {R"([{"lat":"55.75","lon":"37.61","class":"building"}])", {55.75, 37.61, ""}},
      {R"([{"lat":55.75,"lon":37,"class":"building"},{"lat":"x"}])", {55.75, 37, ""}},  // numbers parse too
      {R"([{"lat":"55.75","lon":"37.61"}])", {55.75, 37.61, ""}},                   // no class
      // A road is not a house. Exactly "highway" after trimming (the levels: test_geocode_levels).
      {R"([{"lat":"55.75","lon":"37.61","class":"highway"}])", {{}, {}, kStreetOnly}},
      {R"([{"lat":"55.75","lon":"37.61","class":" highway\n"}])", {{}, {}, kStreetOnly}},
      {R"([{"lat":"55.75","lon":"37.61","class":"Highway"}])", {55.75, 37.61, ""}},
      // Coordinates are checked before the class.
      {R"([{"lat":"x","lon":"37.61","class":"highway"}])", {{}, {}, kParse}},
      {R"([{"lon":"37.61"}])", {{}, {}, kParse}},
      {R"([{"lat":"55.75","lon":null}])", {{}, {}, kParse}},
      {R"([{"lat":"NaN","lon":"37.61"}])", {{}, {}, kParse}},
      {R"([{"lat":"55.75","lon":"-Inf"}])", {{}, {}, kParse}},
      {R"([{"lat":true,"lon":"37.61"}])", {{}, {}, kParse}},
      {R"([{"lat":["55.75"],"lon":"37.61"}])", {{}, {}, kParse}},
      {R"([{"lat":{},"lon":"37.61"}])", {{}, {}, kParse}},
      {"[null]", {{}, {}, kParse}},
      {"[]", {{}, {}, kNotFound}},
      {"null", {{}, {}, kNotFound}},
      {R"({"lat":"55.75","lon":"37.61"})", {{}, {}, kBad}},
      {R"({"error":{"code":400,"message":"Nothing to search for."}})", {{}, {}, kBad}},
      {R"([{"lat":"55.75","lon":"37.61"}, 5])", {{}, {}, kBad}},  // every element must be an object or null
      {R"(["55.75"])", {{}, {}, kBad}},
      {R"([[{"lat":"55.75","lon":"37.61"}]])", {{}, {}, kBad}},
      {"not json", {{}, {}, kBad}},
      {"", {{}, {}, kBad}},
      {"[", {{}, {}, kBad}},
      {R"([{"lat":"1","lon":"2","x":)" + nested(50000) + "}]", {{}, {}, kBad}},
  };
  for (const auto& c : cases) expectResult(parseNominatimAnswer(c.body), c.want, c.body.substr(0, 200));
}

TEST(YandexRequest, ParametersInAlphabeticalOrderFormEncoded) {
  GeocoderConfig cfg;
  cfg.yandexURL = "http://127.0.0.1:9/yandex/1.x/";
  cfg.yandexAPIKey = "k y&=";
  HttpRequest req = buildYandexRequest(cfg, " Россия, г Москва ");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url,
            "http://127.0.0.1:9/yandex/1.x/?apikey=k+y%26%3D&format=json&geocode=+%D0%A0%D0%BE%D1%81%D1%81%D0%B8%D1%8F"
            "%2C+%D0%B3+%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0+&results=1");
  EXPECT_TRUE(req.headers.empty());
  EXPECT_TRUE(req.body.empty());
}

TEST(NominatimRequest, CleanedQueryUserAgentAndOneSearchSegment) {
  GeocoderConfig cfg;
  cfg.osmBaseURL = " http://127.0.0.1:9/nominatim/// ";
  cfg.osmUserAgent = "vemora/1.0";
  HttpRequest req = buildNominatimRequest(cfg, "Россия, г Москва, ул Тверская, д. 7, корп. 2");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url,
            "http://127.0.0.1:9/nominatim/search?countrycodes=ru&format=json&limit=1"
            "&q=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%2C+%D0%A2%D0%B2%D0%B5%D1%80%D1%81%D0%BA%D0%B0%D1%8F%2C+7%2C+2");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].first, "User-Agent");
  EXPECT_EQ(req.headers[0].second, "vemora/1.0");
}

TEST(GeocoderClients, BlankInputsSendNothing) {
  // Anything sent would come back as "connection refused", not as the texts below.
  HttpClient client(std::chrono::milliseconds(1000));
  GeocoderConfig cfg;
  cfg.yandexURL = "http://127.0.0.1:1/1.x/";
  cfg.osmBaseURL = "http://127.0.0.1:1";
  cfg.yandexAPIKey = " \t\u00a0";
  expectResult(yandexGeocodeStreet(cfg, client, "Москва"), {{}, {}, "Пустой ключ или запрос"}, "blank key");
  cfg.yandexAPIKey = "key";
  expectResult(yandexGeocodeStreet(cfg, client, " \u3000"), {{}, {}, "Пустой ключ или запрос"}, "blank query");
  expectResult(osmGeocodeStreet(cfg, client, " \n "), {{}, {}, "Пустой запрос"}, "blank osm query");
  // A query that cleans down to nothing is still sent (the rule looks at the raw query).
  EXPECT_NE(osmGeocodeStreet(cfg, client, "Россия, ").errText, "Пустой запрос");
}

TEST(GeocoderConfig, BuiltInEndpointsAndEnvironmentOverrides) {
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  GeocoderConfig cfg = makeGeocoderConfig("osm", false, "  key ", -2.5, true, env({}));
  EXPECT_EQ(cfg.provider, "osm");
  EXPECT_FALSE(cfg.fallbackToYandex);
  EXPECT_EQ(cfg.yandexAPIKey, "key");
  EXPECT_EQ(cfg.osmDelay, -2.5);
  EXPECT_EQ(cfg.yandexURL, "https://geocode-maps.yandex.ru/1.x/");
  EXPECT_EQ(cfg.osmBaseURL, "https://nominatim.openstreetmap.org");
  EXPECT_EQ(cfg.osmUserAgent, "vemora/1.0");
  EXPECT_TRUE(cfg.acceptStreetLevel);
  EXPECT_EQ(geocoderConfigLogLine(cfg),
            "geocoder: provider=osm osm_delay=-2.5 fallback_yandex=false accept_street_level=true");

  cfg = makeGeocoderConfig("yandex", true, "", 1.0, false,
                           env({{"YANDEX_GEOCODER_URL", " http://127.0.0.1:5/yandex/1.x/ "},
                                {"NOMINATIM_URL", "http://127.0.0.1:5/nominatim//"}}));
  EXPECT_EQ(cfg.yandexURL, "http://127.0.0.1:5/yandex/1.x/");  // the full endpoint, its slash kept
  EXPECT_EQ(cfg.osmBaseURL, "http://127.0.0.1:5/nominatim");
  EXPECT_EQ(geocoderConfigLogLine(cfg),
            "geocoder: provider=yandex osm_delay=1 fallback_yandex=true accept_street_level=false");

  cfg = makeGeocoderConfig("osm", true, "", 1.0, false, env({{"YANDEX_GEOCODER_URL", " "}, {"NOMINATIM_URL", ""}}));
  EXPECT_EQ(cfg.yandexURL, "https://geocode-maps.yandex.ru/1.x/");
  EXPECT_EQ(cfg.osmBaseURL, "https://nominatim.openstreetmap.org");
}
