#pragma once
// The open region: its database, the search index kept beside it, and where region files live.
// Locking: `mu` guards `db`, `index`, `sqlitePath` and `generation`. Requests hold it shared for
// as long as they use the database (or anything read from it); opening, switching and closing
// hold it exclusively (regions/region_database.h), so no request sees a database go away under
// it. `regionsDir`, `regionKey` and `attachIndex` are fixed at start-up.
// Invariant: `index`, when set, was attached to the current `db`; it is dropped before `db` is.

#include <functional>
#include <memory>
#include <string>

#include "core/rw_lock.h"
#include "core/sqlite.h"

namespace vemora {

// What a search index attached to the open database must allow: dropping it (which ends a build
// under way). The query layer's index keeper is one; this layer knows no more of it.
class AttachedRegionIndex {
 public:
  virtual ~AttachedRegionIndex() = default;
};

// Builds the index of a database just opened from `path`; set by the composition at start-up.
using RegionIndexAttacher = std::function<std::shared_ptr<AttachedRegionIndex>(SqliteDB& db, const std::string& path)>;

struct RegionStore {
  std::unique_ptr<SqliteDB> db;  // guarded by mu
  // Declared after `db` so that it is destroyed first: its build reads from `db`.
  std::shared_ptr<AttachedRegionIndex> index;  // guarded by mu
  mutable WriterPreferringRWLock mu;
  std::string sqlitePath;               // guarded by mu
  unsigned long long generation = 0;    // guarded by mu; counts the openings of `db`
  std::string regionsDir;               // fixed at start-up; may be empty
  std::string regionKey;                // key of encrypted region files; never logged
  RegionIndexAttacher attachIndex;      // may be empty: no index is built
};

}  // namespace vemora
