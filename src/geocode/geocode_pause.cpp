/*
 * Turns the geocoder settings into pause lengths and waits them out on the calling thread. Each
 * length is worked out in nanoseconds first, then handed to pause(), which calls the given sleeper
 * or the real sleep. Lengths too long for the type are clamped to the longest duration, so a huge
 * setting cannot wrap into a negative wait.
 */
#include "geocode/geocode_pause.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace vemora {
namespace {

using std::chrono::nanoseconds;

constexpr long long kMaxNs = std::numeric_limits<nanoseconds::rep>::max();

nanoseconds saturatingAdd(nanoseconds a, nanoseconds b) {
  // The bound is moved to the right-hand side because a + b itself could overflow. This needs b to
  // be zero or more, or the subtraction would overflow instead.
  if (a.count() > kMaxNs - b.count()) return nanoseconds(kMaxNs);
  return a + b;
}

void pause(nanoseconds d, const geocodeSleeper& sleep) {
  if (d <= nanoseconds::zero()) return;
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

geocodeSleeper sleepUntilStopped(std::function<bool()> stop) {
  return [stop = std::move(stop)](nanoseconds d) {
    constexpr nanoseconds kSlice = std::chrono::milliseconds(20);
    // Capped at 36,500 days, because adding a clamped kMaxNs (about 292 years) to now() could
    // overflow the time point.
    auto end = std::chrono::steady_clock::now() + std::min(d, std::chrono::duration_cast<nanoseconds>(
                                                                   std::chrono::hours(24 * 365 * 100)));
    while (!stop()) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= nanoseconds::zero()) return;
      std::this_thread::sleep_for(std::min<nanoseconds>(left, kSlice));
    }
  };
}

geocodeSleeper sleepUntilCancelled(const CancelToken& cancel) {
  return sleepUntilStopped([cancel] { return cancel.cancelled(); });
}

nanoseconds osmDelayDuration(const GeocoderConfig& cfg) {
  double seconds = cfg.osmDelay;
  // Written as a negated comparison because every comparison with NaN is false, so seconds <= 0
  // would let NaN through to the cast.
  if (!(seconds > 0)) return nanoseconds::zero();  // negative, zero or NaN
  double ns = seconds * 1e9;
  // 2^63 is exactly representable; anything at or beyond it does not fit a duration.
  if (ns >= 9223372036854775808.0) return nanoseconds(kMaxNs);
  return nanoseconds(static_cast<long long>(ns));  // truncation toward zero
}

nanoseconds geocodeThrottleDuration(const GeocoderConfig& cfg) {
  if (cfg.provider == "osm") return osmDelayDuration(cfg);
  return std::chrono::milliseconds(150);
}

void geocodeThrottlePause(const GeocoderConfig& cfg, const geocodeSleeper& sleep) {
  pause(geocodeThrottleDuration(cfg), sleep);
}

nanoseconds houseDelayDuration(const GeocoderConfig& cfg, long long pauseMs) {
  if (pauseMs >= 0) {
    // Tested before the conversion, which multiplies by 1,000,000 and would overflow.
    if (pauseMs > kMaxNs / 1000000) return nanoseconds(kMaxNs);
    return std::chrono::milliseconds(pauseMs);
  }
  // With osmDelay 1.5 this gives 1.8 s.
  if (cfg.provider == "osm") return saturatingAdd(osmDelayDuration(cfg), std::chrono::milliseconds(300));
  return std::chrono::milliseconds(200);
}

void sleepAfterHouse(const GeocoderConfig& cfg, long long pauseMs, const geocodeSleeper& sleep) {
  pause(houseDelayDuration(cfg, pauseMs), sleep);
}

}  // namespace vemora
