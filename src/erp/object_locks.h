#pragma once
// One mutual-exclusion lock per directory object (its cache key), made on first use.

#include <map>
#include <mutex>
#include <string>

namespace vemora {

class objectLocks {
 public:
  // Blocks until the key's lock is free; other keys are not held back. Entries stay until the
  // table goes, so a lock is never destroyed while someone holds or waits for it; the table
  // belongs to one integrator, and so holds at most the distinct objects of one piece of work.
  std::unique_lock<std::mutex> lock(const std::string& key);

 private:
  std::mutex tableMu_;  // guards byKey_ only; never held while waiting for an entry's lock
  std::map<std::string, std::mutex> byKey_;  // map nodes never move, so handed-out locks stay valid
};

}  // namespace vemora
