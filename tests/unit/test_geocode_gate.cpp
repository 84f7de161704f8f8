// The gate of one geocoding service: starts spaced out across threads, a bound on requests
// under way, a hold-off after Retry-After, and a wait that ends at once when its run stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "geocode/geocode_gate.h"

using namespace vemora;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(GeocodeGate, StartsOfAllThreadsAreSpacedAndOneIsUnderWay) {
  GeocodeGate gate({60ms, 1});
  std::mutex mu;
  std::vector<clock_type::time_point> starts;
  std::atomic<int> inFlight{0}, most{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      auto turn = gate.enter({});
      ASSERT_TRUE(turn);
      int now = ++inFlight;
      most = std::max(most.load(), now);
      {
        std::lock_guard lock(mu);
        starts.push_back(clock_type::now());
      }
      std::this_thread::sleep_for(5ms);
      --inFlight;
    });
  }
  for (auto& t : runs) t.join();
  std::sort(starts.begin(), starts.end());
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 59ms) << i;
  EXPECT_EQ(most.load(), 1);
}

TEST(GeocodeGate, BoundsRequestsUnderWayWithoutSpacing) {
  GeocodeGate gate({0ms, 2});
  std::atomic<int> inFlight{0}, most{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&] {
      auto turn = gate.enter({});
      int now = ++inFlight;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(20ms);
      --inFlight;
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(most.load(), 2);
}

TEST(GeocodeGate, HoldOffPushesTheNextStart) {
  GeocodeGate gate({0ms, 1});
  gate.holdOff(80ms);
  auto before = clock_type::now();
  auto turn = gate.enter({});
  EXPECT_GE(clock_type::now() - before, 79ms);
}

TEST(GeocodeGate, AStoppedRunLeavesItsWaitAtOnceAndSaysItWaited) {
  GeocodeGate gate({10s, 1});
  auto first = gate.enter({});  // the next turn is ten seconds away
  std::atomic<bool> stop{false};
  std::vector<bool> heard;
  std::optional<clock_type::time_point> left;
  std::thread waiter([&] {
    auto turn = gate.enter([&] { return stop.load(); }, [&](bool waiting) { heard.push_back(waiting); });
    EXPECT_FALSE(turn);
    left = clock_type::now();
  });
  std::this_thread::sleep_for(50ms);
  auto stoppedAt = clock_type::now();
  stop = true;
  waiter.join();
  ASSERT_TRUE(left);
  EXPECT_LT(*left - stoppedAt, 200ms);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST(GeocodeGate, NoWaitNoWaitingWords) {
  GeocodeGate gate({0ms, 1});
  int heard = 0;
  auto turn = gate.enter({}, [&](bool) { ++heard; });
  EXPECT_TRUE(turn);
  EXPECT_EQ(heard, 0);
}
