#include "regions/region_database.h"

#include <mutex>

#include "core/json_answer.h"
#include "core/utf8_path.h"
#include "query/region_index_keeper.h"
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

namespace {

// Opens `path` as the App's database; called with dbMu held for writing and no database open.
std::expected<void, std::string> openLocked(App& app, const std::string& path) {
  auto opened = openSQLite(path, app.regionKey);
  if (!opened) return std::unexpected(opened.error());
  app.db = std::move(*opened);
  app.sqlitePath = path;
  ++app.dbGeneration;
  releaseDatabaseMemory();
  startRegionIndex(app);
  return {};
}

// Called with dbMu held for writing. The index goes first: its build reads the database.
void closeLocked(App& app) {
  app.regionIndex.reset();
  app.db.reset();
}

bool samePath(const std::string& a, const std::string& b) {
  return normalPathText(utf8Path(a)) == normalPathText(utf8Path(b));
}

}  // namespace

std::expected<void, std::string> switchDatabase(App& app, const std::string& path) {
  std::unique_lock lock(app.dbMu);
  std::string previous = app.sqlitePath;
  closeLocked(app);
  auto opened = openLocked(app, path);
  if (!opened && !previous.empty()) (void)openLocked(app, previous);
  return opened;
}

std::expected<regionFileReplacement, std::string> replaceRegionFile(
    App& app, const std::string& path, const std::function<std::expected<void, std::string>()>& replace) {
  std::unique_lock lock(app.dbMu);
  if (!app.db || !samePath(app.sqlitePath, path)) {
    lock.unlock();
    if (auto done = replace(); !done) return std::unexpected(done.error());
    return regionFileReplacement{};
  }
  std::string open = app.sqlitePath;
  closeLocked(app);
  auto replaced = replace();
  regionFileReplacement outcome{.reopened = true, .reopenError = {}};
  if (auto reopened = openLocked(app, open); !reopened) outcome.reopenError = reopened.error();
  if (!replaced) return std::unexpected(replaced.error());
  return outcome;
}

void closeDatabase(App& app) {
  std::unique_lock lock(app.dbMu);
  closeLocked(app);
}

bool requireOpenDB(const App& app, ResponseWriter& w) {
  if (!app.db) {
    writeError(w, 503, "database unavailable");
    return false;
  }
  return true;
}

}  // namespace vemora
