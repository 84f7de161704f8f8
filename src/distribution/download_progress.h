#pragma once
// The region downloads in progress, for GET /api/distribution/download_progress: bytes
// received of the size expected and when each started, so the page can show speed and time
// left. A download enters when its request starts and leaves when its entry is destroyed,
// however it ends. Locking: one mutex, held only to store or copy a few numbers.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace vemora {

struct downloadProgressInfo {
  std::string RegionCode;
  long long Received = 0;
  long long Total = 0;  // 0 when unknown
  std::chrono::steady_clock::time_point StartedAt;
};

class DownloadProgressRegistry {
 public:
  class Entry {
   public:
    Entry(DownloadProgressRegistry& registry, long long id) : registry_(&registry), id_(id) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    void publish(long long received, long long total);

   private:
    DownloadProgressRegistry* registry_;
    long long id_;
  };

  Entry enter(std::string regionCode);
  std::vector<downloadProgressInfo> snapshot() const;

 private:
  mutable std::mutex mu_;
  long long nextID_ = 1;
  std::map<long long, downloadProgressInfo> downloads_;
};

// {"downloads": [{"region_code", "received_bytes", "total_bytes", "elapsed_ms"}]}, in the
// order the downloads started.
Json downloadProgressJSON(const std::vector<downloadProgressInfo>& downloads,
                          std::chrono::steady_clock::time_point now);

}  // namespace vemora
