/*
 * Keeps the live counts of pages in a map that each page updates through its Entry and readers
 * copy from under the same mutex. enter gives every page a fresh id, and an Entry touches the map
 * only while the id stored under its key is its own. Entries reach back into the registry, even
 * when destroyed, so it must outlive them.
 */
#include "erp/push_progress.h"

namespace vemora {

PushProgressRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->pages_.find(key_);
  // If pages 1 and 2 share a key, the stored id is 2 when page 1 ends, and page 2's counts
  // survive.
  if (it != registry_->pages_.end() && it->second.id == id_) registry_->pages_.erase(it);
}

void PushProgressRegistry::Entry::count(const rowResult& result) {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->pages_.find(key_);
  if (it != registry_->pages_.end() && it->second.id == id_) countResult(it->second.count, result);
}

void PushProgressRegistry::Entry::waiting(bool yes) {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->pages_.find(key_);
  if (it != registry_->pages_.end() && it->second.id == id_) it->second.geo.waiting = yes;
}

void PushProgressRegistry::Entry::fromCache(long long n) {
  std::lock_guard lock(registry_->mu_);
  auto it = registry_->pages_.find(key_);
  if (it != registry_->pages_.end() && it->second.id == id_) it->second.geo.fromCache = n;
}

PushProgressRegistry::geocoding PushProgressRegistry::geocodingOf(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = pages_.find(key);
  return it == pages_.end() ? geocoding{} : it->second.geo;
}

std::unique_ptr<PushProgressRegistry::Entry> PushProgressRegistry::enter(const std::string& key) {
  if (key.empty()) return nullptr;
  std::lock_guard lock(mu_);
  long long id = nextID_++;
  pages_[key] = running{id, {}, {}};
  return std::make_unique<Entry>(*this, key, id);
}

std::optional<pageCount> PushProgressRegistry::snapshot(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = pages_.find(key);
  if (it == pages_.end()) return std::nullopt;
  return it->second.count;
}

}  // namespace vemora
