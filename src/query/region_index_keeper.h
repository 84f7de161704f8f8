#pragma once
// The index of the open region: built on a thread of its own as soon as a region file is
// opened, and given up when it closes. A keeper lives exactly as long as the database handle
// it reads (the region store drops it, under its lock held exclusively, before it drops the
// handle), and
// its destructor abandons a build under way at once: the build's statement is interrupted
// and its thread joined. Until the build is done (or when it fails) `ready` is null and the
// searches run their statements. `ready` may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "core/sqlite.h"
#include "query/region_index.h"
#include "regions/region_store.h"

namespace vemora {

class RegionIndexKeeper : public AttachedRegionIndex {
 public:
  RegionIndexKeeper(SqliteDB& db, std::string regionCode);
  ~RegionIndexKeeper() override;
  RegionIndexKeeper(const RegionIndexKeeper&) = delete;
  RegionIndexKeeper& operator=(const RegionIndexKeeper&) = delete;

  // The index, once built. Whoever keeps a pointer into it without holding the shared_ptr
  // (the listing keeps its order that way) relies on the keeper living on: it is replaced or
  // dropped only under the region store's lock held exclusively, so such a pointer stays valid
  // while the lock is held for reading.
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

// What the region store calls on every opening: a keeper that starts indexing the database.
RegionIndexAttacher regionIndexAttacher();

// The ready index of the store's open database, or null. Called with the store's lock held for
// reading.
std::shared_ptr<const RegionIndex> readyRegionIndex(const RegionStore& store);

}  // namespace vemora
