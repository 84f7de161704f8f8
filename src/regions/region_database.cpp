/*
 * Opens, swaps and closes the store's database. The public functions that change the open file
 * take the store's lock exclusively and then call the "Locked" helpers, which expect it held and
 * do not take it themselves. Each successful opening ends in installDatabase, so the path, the
 * generation and the index change together with the handle.
 */
#include "regions/region_database.h"

#include <mutex>
#include <shared_mutex>

#include "core/json_answer.h"
#include "core/utf8_path.h"
#include "regions/region_files.h"

namespace vemora {

std::string builtInRegionKey() {
  // Assembled at run time so the key does not stand in the binary as one string.
  const char* pieces[] = {"vm", "R4-", "gar", "-k", "3y", "-2", "026"};
  std::string key;
  for (const char* p : pieces) key += p;
  return key;
}

std::expected<std::unique_ptr<SqliteDB>, std::string> openSQLite(const std::string& path,
                                                                 const std::string& regionKey) {
  if (isEncryptedRegionPath(path)) return SqliteDB::open(path, regionKey);
  return SqliteDB::open(path, std::nullopt);
}

void installDatabase(RegionStore& store, std::unique_ptr<SqliteDB> db, const std::string& path) {
  // The old index must go before the assignment to db destroys the database it reads. The attacher
  // runs last, when the new database, path and generation are in place.
  store.index.reset();
  store.db = std::move(db);
  store.sqlitePath = path;
  ++store.generation;
  if (store.attachIndex) store.index = store.attachIndex(*store.db, path);
}

namespace {

// Opens `path` as the store's database; called with `mu` held for writing and no database open.
std::expected<void, std::string> openLocked(RegionStore& store, const std::string& path) {
  auto opened = openSQLite(path, store.regionKey);
  // A failed open returns before anything is installed: db stays null, while sqlitePath and
  // generation keep their values.
  if (!opened) return std::unexpected(opened.error());
  releaseDatabaseMemory();
  installDatabase(store, std::move(*opened), path);
  return {};
}

// Called with `mu` held for writing. The index goes first: its build reads the database.
void closeLocked(RegionStore& store) {
  // sqlitePath is not cleared, so a later switch still knows which file to fall back to. Test db,
  // not the path, to learn whether a database is open.
  store.index.reset();
  store.db.reset();
}

bool samePath(const std::string& a, const std::string& b) {
  return normalPathText(utf8Path(a)) == normalPathText(utf8Path(b));
}

}  // namespace

std::expected<void, std::string> switchDatabase(RegionStore& store, const std::string& path) {
  std::unique_lock lock(store.mu);
  std::string previous = store.sqlitePath;
  closeLocked(store);
  auto opened = openLocked(store, path);
  // The fallback's own error is dropped; if it fails too, no database is open and the caller still
  // gets the error for the new path. When it works it counts as a new opening and raises the
  // generation.
  if (!opened && !previous.empty()) (void)openLocked(store, previous);
  return opened;
}

std::expected<regionFileReplacement, std::string> replaceRegionFile(
    RegionStore& store, const std::string& path, const std::function<std::expected<void, std::string>()>& replace) {
  std::unique_lock lock(store.mu);
  if (!store.db || !samePath(store.sqlitePath, path)) {
    // The open database does not use this file, so the lock is let go and requests carry on while
    // `replace` runs.
    lock.unlock();
    if (auto done = replace(); !done) return std::unexpected(done.error());
    return regionFileReplacement{};
  }
  std::string open = store.sqlitePath;
  closeLocked(store);
  auto replaced = replace();
  regionFileReplacement outcome{.reopened = true, .reopenError = {}};
  // Reopening comes before the check of `replaced`, because returning earlier would leave the
  // store without a database whenever `replace` fails.
  if (auto reopened = openLocked(store, open); !reopened) outcome.reopenError = reopened.error();
  if (!replaced) return std::unexpected(replaced.error());
  return outcome;
}

void closeDatabase(RegionStore& store) {
  std::unique_lock lock(store.mu);
  closeLocked(store);
}

bool databaseOpen(const RegionStore& store) {
  std::shared_lock lock(store.mu);
  return store.db != nullptr;
}

// Takes no lock of its own: the caller's hold must last from this check through its use of the
// database, or a switch could come in between.
bool requireOpenDB(const RegionStore& store, ResponseWriter& w) {
  if (!store.db) {
    writeError(w, 503, "database unavailable");
    return false;
  }
  return true;
}

}  // namespace vemora
