// Yandex and Nominatim answers as the geocoding clients read them, with the text helpers
// they use: no body crashes them, coordinates come in pairs that are points on the map, and a
// result is either coordinates or a failure text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "geocode/answer_point.h"
#include "geocode/geocode_answer.h"
#include "geocode/nominatim_client.h"
#include "geocode/yandex_client.h"
#include "fuzz_support.h"

namespace {

void checkResult(const vemora::geocodeResult& r) {
  FUZZ_CHECK(r.lat.has_value() == r.lon.has_value());
  if (r.lat) {
    FUZZ_CHECK(vemora::geoPointFault(*r.lat, *r.lon).empty());
    FUZZ_CHECK(r.errText.empty() && !r.approximate);
  } else {
    FUZZ_CHECK(!r.errText.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = vemora::fuzz::bytesOf(data, size);
  for (bool acceptStreetLevel : {false, true}) {
    checkResult(vemora::parseYandexAnswer(body, acceptStreetLevel));
    checkResult(vemora::parseNominatimAnswer(body, acceptStreetLevel));
  }
  double real = 0;
  if (vemora::geocode_detail::parseDecimalReal(body, real)) FUZZ_CHECK(std::isfinite(real));
  for (std::string_view field : vemora::geocode_detail::splitFields(body)) FUZZ_CHECK(!field.empty());
  return 0;
}
