#include "regions/region_database.h"

#include <mutex>

#include "core/json_answer.h"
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

std::expected<void, std::string> switchDatabase(App& app, const std::string& path) {
  std::unique_lock lock(app.dbMu);
  std::string previous = app.sqlitePath;
  app.regionIndex.reset();
  app.db.reset();
  auto opened = openSQLite(path, app.regionKey);
  if (opened) {
    app.db = std::move(*opened);
    app.sqlitePath = path;
    releaseDatabaseMemory();
    startRegionIndex(app);
    return {};
  }
  if (!previous.empty()) {
    if (auto reopened = openSQLite(previous, app.regionKey)) {
      app.db = std::move(*reopened);
      releaseDatabaseMemory();
      startRegionIndex(app);
    }
  }
  return std::unexpected(opened.error());
}

void closeDatabase(App& app) {
  std::unique_lock lock(app.dbMu);
  app.regionIndex.reset();
  app.db.reset();
}

bool requireOpenDB(const App& app, ResponseWriter& w) {
  if (app.db) return true;
  writeError(w, 503, "database unavailable");
  return false;
}

}  // namespace vemora
