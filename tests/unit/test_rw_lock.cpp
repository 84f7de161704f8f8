// The writer-preferring reader/writer lock behind dbMu.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/rw_lock.h"

using namespace vemora;
using namespace std::chrono_literals;

namespace {

// Long enough for a thread that was just started to block in the lock.
constexpr auto kSettle = 150ms;

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(WriterPreferringRWLock, ReadersShare) {
  WriterPreferringRWLock lock;
  std::shared_lock first(lock);
  std::atomic<bool> second{false};
  std::thread t([&] {
    std::shared_lock again(lock);
    second = true;
  });
  EXPECT_TRUE(waitFor([&] { return second.load(); }, 2000ms)) << "a second reader waited for the first";
  t.join();
}

TEST(WriterPreferringRWLock, AWaitingWriterHoldsBackNewReaders) {
  WriterPreferringRWLock lock;
  std::mutex orderMu;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard g(orderMu);
    order.push_back(who);
  };

  lock.lock_shared();  // a long request
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    std::unique_lock w(lock);  // a switch
    writerIn = true;
    note("writer");
    std::this_thread::sleep_for(20ms);
  });
  std::this_thread::sleep_for(kSettle);
  ASSERT_FALSE(writerIn) << "the writer got in while a reader held the lock";

  std::atomic<bool> lateReaderIn{false};
  std::thread lateReader([&] {
    std::shared_lock r(lock);  // a request that arrives while the switch waits
    lateReaderIn = true;
    note("late reader");
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(lateReaderIn) << "a new reader passed a waiting writer";

  lock.unlock_shared();
  writer.join();
  lateReader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(WriterPreferringRWLock, AStreamOfOverlappingReadersDoesNotStarveAWriter) {
  WriterPreferringRWLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Four readers, each holding the lock for a while and coming straight back, so that at
  // any moment at least one holds it: a reader-preferring lock never lets a writer in.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      while (!stop) {
        std::shared_lock r(lock);
        std::this_thread::sleep_for(4ms);
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    std::unique_lock w(lock);
    writerIn = true;
  });
  bool got = waitFor([&] { return writerIn.load(); }, 3000ms);
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(got) << "the writer starved behind overlapping readers";
}

TEST(WriterPreferringRWLock, WritersExcludeReadersAndEachOther) {
  WriterPreferringRWLock lock;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<int> violations{0};
  long long counter = 0;  // written only by writers
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        std::unique_lock w(lock);
        if (++writers != 1 || readers != 0) ++violations;
        ++counter;
        --writers;
      }
    });
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        std::shared_lock r(lock);
        ++readers;
        if (writers != 0) ++violations;
        --readers;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(counter, 3 * 2000);
}
