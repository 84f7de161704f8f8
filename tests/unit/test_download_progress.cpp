// The pace and idle time a download in progress reports, on a clock the test drives.
#include <gtest/gtest.h>

#include "distribution/download_progress.h"

namespace vemora {
namespace {

using std::chrono::milliseconds;

struct paceCase {
  const char* name;
  std::vector<std::pair<int, long long>> arrivals;  // (ms after the start, bytes received by then)
  int askedAtMs;
  long long wantBytesPerSec;
  long long wantIdleMs;
};

TEST(DownloadProgress, PaceIsOfTheLastSecondsAndAStallShowsAsIdleTime) {
  const paceCase cases[] = {
      {"nothing yet", {}, 3000, 0, 3000},
      {"young download: average since the start", {{1000, 1000}, {2000, 2000}}, 2000, 1000, 0},
      {"steady 1000 B/s", {{1000, 1000}, {4000, 4000}, {8000, 8000}, {10000, 10000}}, 10000, 1000, 0},
      // A fast start and then a trickle: the old burst no longer counts.
      {"slowed down", {{1000, 9000000}, {2000, 9000100}, {6000, 9000500}, {11000, 9001000}}, 11000, 100, 0},
      // 30 s without a byte after a fast start: no speed, and how long it has been.
      {"stalled", {{1000, 5000000}, {2000, 10000000}}, 32000, 0, 30000},
  };
  for (const auto& c : cases) {
    DownloadProgressRegistry registry;
    auto start = progressClock::time_point{} + std::chrono::hours(1);
    auto entry = registry.enter("76", start);
    for (auto [ms, bytes] : c.arrivals) entry.publish(bytes, 20000000, start + milliseconds(ms));
    auto json = downloadProgressJSON(registry.snapshot(), start + milliseconds(c.askedAtMs));
    const auto& d = json["downloads"][0];
    EXPECT_EQ(d["recent_bytes_per_sec"].get<long long>(), c.wantBytesPerSec) << c.name;
    EXPECT_EQ(d["idle_ms"].get<long long>(), c.wantIdleMs) << c.name;
    EXPECT_EQ(d["elapsed_ms"].get<long long>(), c.askedAtMs) << c.name;
  }
}

TEST(DownloadProgress, FrequentUpdatesKeepFewSamples) {
  DownloadProgressRegistry registry;
  auto start = progressClock::time_point{} + std::chrono::hours(1);
  auto entry = registry.enter("76", start);
  for (int ms = 1; ms <= 60000; ms += 1) entry.publish(ms * 10LL, 0, start + milliseconds(ms));
  auto info = registry.snapshot().at(0);
  EXPECT_LE(info.Samples.size(), 22u);
  EXPECT_EQ(recentBytesPerSecond(info, start + milliseconds(60000)), 10000);
}

}  // namespace
}  // namespace vemora
