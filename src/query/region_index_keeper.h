#pragma once
// The index of the open region: built on a thread of its own as soon as a region file is
// opened, and given up when it closes. A keeper lives exactly as long as the database handle
// it reads (the App drops it, under dbMu held exclusively, before it drops the handle), and
// its destructor abandons a build under way at once: the build's statement is interrupted
// and its thread joined. Until the build is done (or when it fails) `ready` is null and the
// searches run their statements. `ready` may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "core/cancel.h"
#include "core/sqlite.h"
#include "query/region_index.h"

namespace vemora {

class RegionIndexKeeper {
 public:
  RegionIndexKeeper(SqliteDB& db, std::string regionCode);
  ~RegionIndexKeeper();
  RegionIndexKeeper(const RegionIndexKeeper&) = delete;
  RegionIndexKeeper& operator=(const RegionIndexKeeper&) = delete;

  std::shared_ptr<const RegionIndex> ready() const;
  // Blocks until the build has ended, built or not (for tests and benchmarks).
  void waitUntilSettled();

 private:
  void build(SqliteDB& db);

  std::string regionCode_;
  CancelToken cancel_;
  mutable std::mutex mu_;
  std::shared_ptr<const RegionIndex> index_;  // guarded by mu_
  std::thread thread_;
};

// Starts indexing the open database of `app` (called with dbMu held exclusively, or before
// the server starts), replacing any keeper of an earlier one.
void startRegionIndex(App& app);

// The ready index of the open database, or null. Called with dbMu held for reading.
std::shared_ptr<const RegionIndex> readyRegionIndex(const App& app);

}  // namespace vemora
