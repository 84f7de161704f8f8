#include "query/region_index_keeper.h"

#include <chrono>
#include <cmath>

#include "core/log.h"
#include "regions/region_files.h"

namespace vemora {

RegionIndexKeeper::RegionIndexKeeper(SqliteDB& db, std::string regionCode) : regionCode_(std::move(regionCode)) {
  thread_ = std::thread([this, &db] { build(db); });
}

RegionIndexKeeper::~RegionIndexKeeper() {
  cancel_.cancel();
  waitUntilSettled();
}

void RegionIndexKeeper::waitUntilSettled() {
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const RegionIndex> RegionIndexKeeper::ready() const {
  std::lock_guard lock(mu_);
  return index_;
}

void RegionIndexKeeper::build(SqliteDB& db) {
  auto started = std::chrono::steady_clock::now();
  // A burst of searches may hold every connection for a while: the index waits its turn, since
  // it is what ends such bursts quickly.
  auto lease = [&] {
    for (;;) {
      auto leased = db.acquire(&cancel_);
      if (leased || leased.error() != kDatabaseBusyText || cancel_.cancelled()) return leased;
    }
  }();
  if (!lease) return;
  auto built = RegionIndex::build(**lease, cancel_);
  if (cancel_.cancelled()) return;
  if (!built) {
    // A file the database cannot read shows in the first search; only a refusal is news.
    if (built.error().unmodelled) {
      logf("индекс региона {} не построен, поиск идёт запросами к базе: {}", regionCode_, built.error().text);
    }
    return;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logf("индекс региона {}: {} домов, {} МБ, {:.1f} с", regionCode_, (*built)->houses(),
       std::llround(static_cast<double>((*built)->memoryBytes()) / (1024.0 * 1024.0)), seconds);
  std::lock_guard lock(mu_);
  index_ = std::move(*built);
}

RegionIndexAttacher regionIndexAttacher() {
  return [](SqliteDB& db, const std::string& path) -> std::shared_ptr<AttachedRegionIndex> {
    return std::make_shared<RegionIndexKeeper>(db, regionCodeOfPath(path));
  };
}

std::shared_ptr<const RegionIndex> readyRegionIndex(const RegionStore& store) {
  // The store holds no other kind of index than the keepers regionIndexAttacher makes.
  const auto* keeper = static_cast<const RegionIndexKeeper*>(store.index.get());
  return keeper ? keeper->ready() : nullptr;
}

}  // namespace vemora
