#include "erp/cancel_flags.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vemora {

void setCancelled(App& app, const std::string& key, bool flag) {
  std::unique_lock lock(app.cancelMu);
  if (!flag) {
    app.cancelByKey.erase(key);
    return;
  }
  app.cancelByKey[key] = ++app.cancelRaised;
  if (app.cancelByKey.size() <= kMaxCancelFlags) return;
  auto oldest = std::min_element(app.cancelByKey.begin(), app.cancelByKey.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  app.cancelByKey.erase(oldest);
}

bool isCancelled(App& app, const std::string& key) {
  std::shared_lock lock(app.cancelMu);
  return app.cancelByKey.contains(key);
}

}  // namespace vemora
