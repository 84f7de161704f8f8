#include "distribution/download_progress.h"

namespace vemora {

DownloadProgressRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mu_);
  registry_->downloads_.erase(id_);
}

void DownloadProgressRegistry::Entry::publish(long long received, long long total) {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->downloads_.find(id_);
  if (it == registry_->downloads_.end()) return;
  it->second.Received = received;
  it->second.Total = total;
}

DownloadProgressRegistry::Entry DownloadProgressRegistry::enter(std::string regionCode) {
  std::lock_guard lock(mu_);
  long long id = nextID_++;
  downloads_[id] = downloadProgressInfo{std::move(regionCode), 0, 0, std::chrono::steady_clock::now()};
  return Entry(*this, id);
}

std::vector<downloadProgressInfo> DownloadProgressRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<downloadProgressInfo> out;
  for (const auto& [id, info] : downloads_) out.push_back(info);
  return out;
}

Json downloadProgressJSON(const std::vector<downloadProgressInfo>& downloads,
                          std::chrono::steady_clock::time_point now) {
  Json list = Json::array();
  for (const auto& d : downloads) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.StartedAt).count();
    list.push_back(Json{{"region_code", d.RegionCode}, {"received_bytes", d.Received}, {"total_bytes", d.Total},
                        {"elapsed_ms", elapsed}});
  }
  return Json{{"downloads", list}};
}

}  // namespace vemora
