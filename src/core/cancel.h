#pragma once
// Cancellation of one piece of work, usually "the client of this request has gone away".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace vemora {

// Cheap to copy; all copies share one state. A token may carry a probe that is asked,
// at most every few milliseconds, whether the work should stop (the server's probe looks
// at the client's socket), so callers simply poll `cancelled()` from their loops,
// SQLite progress handlers and libcurl progress callbacks.
class CancelToken {
 public:
  using Probe = std::function<bool()>;

  CancelToken() : state_(std::make_shared<State>()) {}
  explicit CancelToken(Probe probe) : CancelToken() { state_->probe = std::move(probe); }

  void cancel() const { state_->flag.store(true, std::memory_order_relaxed); }

  bool cancelled() const {
    State& s = *state_;
    if (s.flag.load(std::memory_order_relaxed)) return true;
    if (!s.probe) return false;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = s.lastProbe.load(std::memory_order_relaxed);
    if (now - last < kProbeInterval) return false;
    if (!s.lastProbe.compare_exchange_strong(last, now)) return false;
    std::lock_guard lock(s.probeMu);
    if (s.probe()) s.flag.store(true, std::memory_order_relaxed);
    return s.flag.load(std::memory_order_relaxed);
  }

 private:
  static constexpr long long kProbeInterval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20)).count();

  struct State {
    std::atomic<bool> flag{false};
    std::atomic<long long> lastProbe{0};
    std::mutex probeMu;
    Probe probe;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vemora
