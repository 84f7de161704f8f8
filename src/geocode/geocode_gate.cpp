#include "geocode/geocode_gate.h"

#include <algorithm>

namespace vemora {

namespace {
constexpr std::chrono::milliseconds kStopSlice{20};
}  // namespace

std::optional<GeocodeGate::Turn> GeocodeGate::enter(const std::function<bool()>& stop,
                                                    const std::function<void(bool)>& waiting) {
  bool waited = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop && stop()) {
      lock.unlock();
      if (waited && waiting) waiting(false);
      return std::nullopt;
    }
    auto now = clock::now();
    bool free = inFlight_ < std::max(1, pace_.maxInFlight);
    if (free && now >= nextStart_) break;
    if (!waited) {
      waited = true;
      if (waiting) {
        lock.unlock();
        waiting(true);
        lock.lock();
        continue;
      }
    }
    auto until = free ? std::min(nextStart_, now + kStopSlice) : now + kStopSlice;
    cv_.wait_until(lock, until);
  }
  ++inFlight_;
  nextStart_ = std::max(nextStart_, clock::now() + pace_.spacing);
  lock.unlock();
  if (waited && waiting) waiting(false);
  return Turn(this);
}

void GeocodeGate::holdOff(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    nextStart_ = std::max(nextStart_, clock::now() + d);
  }
  cv_.notify_all();
}

void GeocodeGate::leave() {
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    // One at a time: the spacing counts from the answer too. A request may reach the service
    // later after its turn than the next one does (a new connection against a reused one), so
    // spacing the turns alone does not space the arrivals; the answer came after the arrival.
    if (pace_.maxInFlight <= 1) nextStart_ = std::max(nextStart_, clock::now() + pace_.spacing);
  }
  cv_.notify_all();
}

}  // namespace vemora
