#include "erp/cancel_flags.h"

#include <mutex>
#include <shared_mutex>

namespace vemora {

void setCancelled(App& app, const std::string& key, bool flag) {
  std::unique_lock lock(app.cancelMu);
  app.cancelByKey[key] = flag;
}

bool isCancelled(App& app, const std::string& key) {
  std::shared_lock lock(app.cancelMu);
  auto it = app.cancelByKey.find(key);
  return it != app.cancelByKey.end() && it->second;
}

}  // namespace vemora
