#pragma once
// The region downloads in progress, for GET /api/distribution/download_progress: bytes
// received of the size expected, when each started, the pace of the last few seconds and how
// long nothing has arrived, so the page can show a speed and a time left that stay true during
// a stall. A download enters when its request starts and leaves when its entry is destroyed,
// however it ends. Locking: one mutex, held only to store or copy a few numbers.
// Invariant: a download's samples are in time order, at least kSampleSpacing apart, and reach
// back no further than one sample before the last kRecentWindow.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace vemora {

using progressClock = std::chrono::steady_clock;

// The pace shown is measured over this much of the recent past.
inline constexpr std::chrono::seconds kRecentWindow{5};
inline constexpr std::chrono::milliseconds kSampleSpacing{250};

struct receivedSample {
  progressClock::time_point At;
  long long Received = 0;
};

struct downloadProgressInfo {
  std::string RegionCode;
  long long Received = 0;
  long long Total = 0;  // 0 when unknown
  progressClock::time_point StartedAt;
  progressClock::time_point LastBytesAt;  // StartedAt until the first bytes arrive
  std::deque<receivedSample> Samples;
};

class DownloadProgressRegistry {
 public:
  class Entry {
   public:
    Entry(DownloadProgressRegistry& registry, long long id) : registry_(&registry), id_(id) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    void publish(long long received, long long total, progressClock::time_point now = progressClock::now());

   private:
    DownloadProgressRegistry* registry_;
    long long id_;
  };

  Entry enter(std::string regionCode, progressClock::time_point now = progressClock::now());
  std::vector<downloadProgressInfo> snapshot() const;

 private:
  mutable std::mutex mu_;
  long long nextID_ = 1;
  std::map<long long, downloadProgressInfo> downloads_;
};

// Bytes per second over the last kRecentWindow up to `now`; 0 before anything arrived.
double recentBytesPerSecond(const downloadProgressInfo& d, progressClock::time_point now);

// {"downloads": [{"region_code", "received_bytes", "total_bytes", "elapsed_ms",
// "recent_bytes_per_sec", "idle_ms"}]}, in the order the downloads started; "idle_ms" is the
// time since bytes last arrived (since the start while none have).
Json downloadProgressJSON(const std::vector<downloadProgressInfo>& downloads, progressClock::time_point now);

}  // namespace vemora
