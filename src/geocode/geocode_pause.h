#pragma once
// The pauses between geocoder calls of bulk runs. They block the calling thread only. Every
// pause goes through a sleeper, so tests can check the arithmetic without waiting; an empty
// sleeper means the real std::this_thread::sleep_for, and sleepUntilStopped gives one that a
// cancellation cuts short. A zero pause calls no sleeper at all.

#include <chrono>
#include <functional>

#include "core/cancel.h"
#include "geocode/geocode_config.h"

namespace vemora {

using geocodeSleeper = std::function<void(std::chrono::nanoseconds)>;

// A sleeper that ends as soon as `stop` says so; `stop` is asked at least every 20 ms.
geocodeSleeper sleepUntilStopped(std::function<bool()> stop);
geocodeSleeper sleepUntilCancelled(const CancelToken& cancel);

// osmDelay seconds as a duration: negative and NaN count as 0, fractions are truncated to
// whole nanoseconds, and a delay beyond the longest duration is the longest duration.
std::chrono::nanoseconds osmDelayDuration(const GeocoderConfig& cfg);

// After every geocodeStreet call: "osm" waits osmDelay, any other provider 150 ms.
std::chrono::nanoseconds geocodeThrottleDuration(const GeocoderConfig& cfg);
void geocodeThrottlePause(const GeocoderConfig& cfg, const geocodeSleeper& sleep = {});

// After every processed house of the backfill: a pause of 0 ms or more is waited as given;
// a negative one means "osm": osmDelay + 300 ms, any other provider: 200 ms.
std::chrono::nanoseconds houseDelayDuration(const GeocoderConfig& cfg, long long pauseMs);
void sleepAfterHouse(const GeocoderConfig& cfg, long long pauseMs, const geocodeSleeper& sleep = {});

}  // namespace vemora
