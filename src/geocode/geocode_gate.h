#pragma once
// The gate of one geocoding service, shared by every run of the process: backfills, exports
// with coordinates and pushes all take a turn here before each request to the service, so the
// service sees the process's pace, not the sum of every run's.
// Locking: one mutex and condition variable per gate, held only to look at and change the
// turns; nobody holds it while a request is under way or while waiting.
// Invariants: at most `maxInFlight` turns are held at once; two turns start at least
// `spacing` apart, and with one turn at a time a turn also starts at least `spacing` after the
// previous one ended; a hold-off (the service asked to wait) moves the next start no earlier.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace vemora {

struct gatePace {
  std::chrono::nanoseconds spacing{0};  // between the starts of two requests
  int maxInFlight = 1;                  // requests under way at once
};

class GeocodeGate {
 public:
  using clock = std::chrono::steady_clock;

  explicit GeocodeGate(gatePace pace) : pace_(pace) {}
  GeocodeGate(const GeocodeGate&) = delete;
  GeocodeGate& operator=(const GeocodeGate&) = delete;

  // A request's turn; leaving the scope ends it.
  class Turn {
   public:
    explicit Turn(GeocodeGate* gate) : gate_(gate) {}
    Turn(Turn&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (gate_) gate_->leave();
    }

   private:
    GeocodeGate* gate_;
  };

  // Waits for a turn. `waiting` hears true when the caller has to wait and false once the turn
  // came (never when none was needed). `stop` is asked at least every 20 ms while waiting; the
  // wait ends without a turn (nullopt) as soon as it says so.
  std::optional<Turn> enter(const std::function<bool()>& stop, const std::function<void(bool)>& waiting = {});

  // No request starts before `d` from now (the service said Retry-After).
  void holdOff(std::chrono::nanoseconds d);

  gatePace pace() const { return pace_; }

 private:
  void leave();

  const gatePace pace_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  clock::time_point nextStart_{};
};

}  // namespace vemora
