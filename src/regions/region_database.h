#pragma once
// The region database handle of the App: opening, switching and closing it.

#include <expected>
#include <memory>
#include <string>

#include "app/app.h"
#include "core/http_server.h"

namespace vemora {

// Opens a region file; a path ending in ".enc" (any letter case) is keyed with regionKey.
std::expected<std::unique_ptr<SqliteDB>, std::string> openSQLite(const std::string& path,
                                                                 const std::string& regionKey);

// Replaces the open database with the file at `path`. On failure the previous file is
// reopened when possible and the error of the new path is returned.
std::expected<void, std::string> switchDatabase(App& app, const std::string& path);

void closeDatabase(App& app);

// Answers 503 {"error": "database unavailable"} and returns false when no database is
// open. Called with dbMu held for reading.
bool requireOpenDB(const App& app, ResponseWriter& w);

// The built-in key of encrypted region files, the default of REGION_DB_KEY.
std::string builtInRegionKey();

}  // namespace vemora
