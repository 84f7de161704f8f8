// Cost of one geocoding call on loopback, and the Nominatim pause between consecutive calls.
// Built and run by run.sh against build/libvemora_lib.a and the fake services process.
//
//   geocode_call_bench <fake base URL> <calls> <paced calls> <osm delay seconds>
//
// Prints one line per measurement: name, calls, mean / p50 / p99 microseconds per call.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "geocode/geocode.h"

using namespace vemora;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
  std::printf("%-34s n=%-6zu mean=%9.2f us  p50=%9.2f us  p99=%9.2f us\n", name, us.size(), sum / us.size(),
              pct(0.50), pct(0.99));
}

std::vector<double> timeEach(int n, const std::function<void()>& fn) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

void check(const geocodeResult& r, const char* what) {
  if (!r.succeeded()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.errText.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <fake base URL> <calls> <paced calls> <osm delay s>\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  int calls = std::atoi(argv[2]);
  int paced = std::atoi(argv[3]);
  double delay = std::atof(argv[4]);

  GeocoderConfig cfg = makeGeocoderConfig("osm", false, "bench-key", delay, [&](const char* name) {
    return std::optional<std::string>(std::string(name) == "YANDEX_GEOCODER_URL" ? base + "/yandex/1.x/"
                                                                                  : base + "/nominatim");
  });
  HttpClient client(std::chrono::seconds(30));
  const std::string query = "Россия, г Москва, ул Тверская, д. 7, корп. 2";
  const std::string nominatimBody =
      R"([{"place_id":1,"licence":"Data © OpenStreetMap contributors","osm_type":"way","osm_id":2,)"
      R"("lat":"55.7575","lon":"37.6135","class":"building","type":"yes","place_rank":30,)"
      R"("importance":0.1,"addresstype":"building","name":"","display_name":"7, Тверская улица, Москва",)"
      R"("boundingbox":["55.757","55.758","37.613","37.614"]}])";
  const std::string yandexBody =
      R"({"response":{"GeoObjectCollection":{"metaDataProperty":{"GeocoderResponseMetaData":{"request":"x",)"
      R"("results":"1","found":"1"}},"featureMember":[{"GeoObject":{"metaDataProperty":{"GeocoderMetaData":)"
      R"({"precision":"exact","text":"Россия, Москва, Тверская улица, 7","kind":"house"}},)"
      R"("name":"Тверская улица, 7","boundedBy":{"Envelope":{"lowerCorner":"37.6 55.7","upperCorner":"37.7 55.8"}},)"
      R"("Point":{"pos":"37.6135 55.7575"}}}]}}})";

  // 1. In-process work only: cleaning, request building, answer parsing.
  report("in-process nominatim (clean+build+parse)", timeEach(calls * 20, [&] {
           HttpRequest req = buildNominatimRequest(cfg, query);
           check(parseNominatimAnswer(nominatimBody), "parse");
         }));
  report("in-process yandex (build+parse)", timeEach(calls * 20, [&] {
           HttpRequest req = buildYandexRequest(cfg, query);
           check(parseYandexAnswer(yandexBody), "parse");
         }));

  // 2. Baseline: the bare outbound client fetching the same Nominatim URL from the fake.
  HttpRequest same = buildNominatimRequest(cfg, query);
  for (int i = 0; i < 20; ++i) (void)client.send(same);  // warm-up, keep-alive connection
  report("bare HttpClient.send (nominatim URL)", timeEach(calls, [&] {
           auto r = client.send(same);
           if (!r || r->status != 200) std::exit(1);
         }));

  // 3. Whole provider calls and the dispatch (no pause).
  report("osmGeocodeStreet", timeEach(calls, [&] { check(osmGeocodeStreet(cfg, client, query), "osm"); }));
  report("yandexGeocodeStreet", timeEach(calls, [&] { check(yandexGeocodeStreet(cfg, client, query), "yandex"); }));
  report("geocodeStreet (provider osm)", timeEach(calls, [&] { check(geocodeStreet(cfg, client, query), "dispatch"); }));

  // 4. A bulk run of one thread: call, then the throttle pause, as the callers do. run.sh reads
  // the fake's arrival times of these searches and reports the gaps.
  std::printf("PACED_START\n");
  std::fflush(stdout);
  auto t0 = Clock::now();
  for (int i = 0; i < paced; ++i) {
    check(geocodeStreet(cfg, client, query + " " + std::to_string(i)), "paced");
    geocodeThrottlePause(cfg);
  }
  double total = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("paced run: %d calls with osm_delay=%g s took %.3f s (%.3f s per call)\n", paced, delay, total,
              total / paced);
  return 0;
}
