/*
 * Looks up a key's mutex under the table's lock, then locks it after releasing that.
 */
#include "erp/object_locks.h"

namespace vemora {

std::unique_lock<std::mutex> objectLocks::lock(const std::string& key) {
  std::mutex* entry = nullptr;
  {
    std::lock_guard table(tableMu_);
    entry = &byKey_[key];
  }
  return std::unique_lock(*entry);
}

}  // namespace vemora
