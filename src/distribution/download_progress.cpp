/*
 * Keeps the running downloads in a map under one mutex and works out their pace. A download
 * enters, publishes its byte counts through the returned entry, and is erased when that entry is
 * destroyed. Readers take a copy with snapshot() and do the arithmetic on it, outside the lock.
 * Publishing prunes the samples, while the pace calculation skips old ones itself, because nothing
 * is published during a stall.
 */
#include "distribution/download_progress.h"

namespace vemora {

namespace {

long long millisecondsBetween(progressClock::time_point from, progressClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Keeps one sample per kSampleSpacing, and of those older than the window only the newest,
// which is where the window's count starts.
void addSample(downloadProgressInfo& d, progressClock::time_point now) {
  // With samples at 0, 250 and 500 ms and now at 5300, the one at 250 is 5050 ms old, so the one
  // at 0 goes; the one at 500 is 4800 ms old, so 250 stays as the start.
  if (d.Samples.empty() || now - d.Samples.back().At >= kSampleSpacing) d.Samples.push_back({now, d.Received});
  while (d.Samples.size() > 1 && now - d.Samples[1].At >= kRecentWindow) d.Samples.pop_front();
}

}  // namespace

// Takes the registry's mutex, so the registry must outlive its entries and the caller must not
// hold that lock.
DownloadProgressRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mu_);
  registry_->downloads_.erase(id_);
}

void DownloadProgressRegistry::Entry::publish(long long received, long long total, progressClock::time_point now) {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->downloads_.find(id_);
  if (it == registry_->downloads_.end()) return;
  downloadProgressInfo& d = it->second;
  // A repeated count does not move the time, so "idle_ms" goes on growing until the count rises.
  if (received > d.Received) d.LastBytesAt = now;
  d.Received = received;
  d.Total = total;
  addSample(d, now);
}

DownloadProgressRegistry::Entry DownloadProgressRegistry::enter(std::string regionCode, progressClock::time_point now) {
  std::lock_guard lock(mu_);
  // Keyed by a rising number and not by region code: two downloads of one region stay apart, and
  // the map's order is the order of starting.
  long long id = nextID_++;
  downloadProgressInfo info{std::move(regionCode), 0, 0, now, now, {}};
  // A zero sample at the start gives the pace something to count from before the first publish.
  info.Samples.push_back({now, 0});
  downloads_[id] = std::move(info);
  // Built directly in the caller's place, since an entry cannot be copied; a temporary's
  // destructor would erase the download at once.
  return Entry(*this, id);
}

std::vector<downloadProgressInfo> DownloadProgressRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<downloadProgressInfo> out;
  for (const auto& [id, info] : downloads_) out.push_back(info);
  return out;
}

double recentBytesPerSecond(const downloadProgressInfo& d, progressClock::time_point now) {
  // The count starts at the newest sample that is at least a window old, or at the oldest.
  receivedSample from = d.Samples.empty() ? receivedSample{d.StartedAt, 0} : d.Samples.front();
  // With now at 10 s, samples at 4, 5 and 6 s and 5,000,000 bytes at 5 s, the count starts at 5 s;
  // 9,000,000 received by now gives 4,000,000 over 5000 ms, or 800,000 a second.
  for (const receivedSample& s : d.Samples) {
    if (now - s.At < kRecentWindow) break;
    from = s;
  }
  long long ms = millisecondsBetween(from.At, now);
  // Also keeps the division below from a zero time, as when asked in the millisecond of the start.
  if (ms <= 0 || d.Received <= from.Received) return 0;
  return static_cast<double>(d.Received - from.Received) * 1000.0 / static_cast<double>(ms);
}

Json downloadProgressJSON(const std::vector<downloadProgressInfo>& downloads, progressClock::time_point now) {
  Json list = Json::array();
  for (const auto& d : downloads) {
    list.push_back(Json{{"region_code", d.RegionCode},
                        {"received_bytes", d.Received},
                        {"total_bytes", d.Total},
                        {"elapsed_ms", millisecondsBetween(d.StartedAt, now)},
                        {"recent_bytes_per_sec", static_cast<long long>(recentBytesPerSecond(d, now))},
                        {"idle_ms", millisecondsBetween(d.LastBytesAt, now)}});
  }
  return Json{{"downloads", list}};
}

}  // namespace vemora
