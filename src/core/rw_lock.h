#pragma once
// A reader/writer lock that prefers writers: once a writer waits, new readers wait behind
// it, so a steady stream of readers cannot postpone a writer indefinitely.
// (std::shared_mutex makes no such promise.) Usable with std::shared_lock / std::unique_lock.

#include <condition_variable>
#include <mutex>

namespace vemora {

class WriterPreferringRWLock {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    ++waitingWriters_;
    writerCv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }

  void unlock() {
    {
      std::lock_guard lk(mu_);
      writer_ = false;
    }
    writerCv_.notify_one();
    readerCv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock lk(mu_);
    readerCv_.wait(lk, [&] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }

  void unlock_shared() {
    bool wakeWriter;
    {
      std::lock_guard lk(mu_);
      wakeWriter = --readers_ == 0 && waitingWriters_ > 0;
    }
    if (wakeWriter) writerCv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace vemora
