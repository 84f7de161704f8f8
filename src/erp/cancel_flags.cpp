/*
 * Raises, lowers and looks up flags by key under one lock; each raise takes the next number of a
 * shared counter, so the smallest stored number marks the flag to evict.
 */
#include "erp/cancel_flags.h"

#include <algorithm>
#include <mutex>

namespace vemora {

void setCancelled(PushCancelFlags& flags, const std::string& key, bool flag) {
  std::unique_lock lock(flags.mu);
  if (!flag) {
    flags.raisedAt.erase(key);
    return;
  }
  // Raising a flag again renews its number, so it counts as the newest.
  flags.raisedAt[key] = ++flags.raised;
  if (flags.raisedAt.size() <= kMaxCancelFlags) return;
  auto oldest = std::min_element(flags.raisedAt.begin(), flags.raisedAt.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  flags.raisedAt.erase(oldest);
}

bool isCancelled(const PushCancelFlags& flags, const std::string& key) {
  std::shared_lock lock(flags.mu);
  return flags.raisedAt.contains(key);
}

}  // namespace vemora
