#pragma once
// The region database of the store (regions/region_store.h): opening, switching and closing it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "regions/region_store.h"
#include "core/http_server.h"

namespace vemora {

// Opens a region file; a path ending in ".enc" (any letter case) is keyed with regionKey.
std::expected<std::unique_ptr<SqliteDB>, std::string> openSQLite(const std::string& path,
                                                                 const std::string& regionKey);

// Makes `db`, opened from `path`, the store's database, counts the opening and attaches its
// index. Called with `mu` held exclusively, or before the server starts.
void installDatabase(RegionStore& store, std::unique_ptr<SqliteDB> db, const std::string& path);

// Replaces the open database with the file at `path`. On failure the previous file is
// reopened when possible and the error of the new path is returned.
std::expected<void, std::string> switchDatabase(RegionStore& store, const std::string& path);

void closeDatabase(RegionStore& store);

// Whether a database is open, read under a short shared hold of the store's lock.
bool databaseOpen(const RegionStore& store);

// What happened to the open database while a region file was replaced.
struct regionFileReplacement {
  bool reopened = false;    // `path` was the open file: closed for the move, then opened again
  std::string reopenError;  // why opening it again failed; empty when it worked
};

// Runs `replace`, which puts a new file at `path`. When `path` is the open database, all of
// it happens under the write hold: the database is closed, `replace` runs, and the file at
// `path` (the new one, or the old one if `replace` failed) is opened again. Requests that
// arrive meanwhile wait, as they do for a switch, and no handle is open on the file while it
// is replaced (Windows refuses to replace a file that is open). The error is `replace`'s.
std::expected<regionFileReplacement, std::string> replaceRegionFile(
    RegionStore& store, const std::string& path, const std::function<std::expected<void, std::string>()>& replace);

// Answers 503 {"error": "database unavailable"} and returns false when no database is
// open. Called with the store's `mu` held for reading. (A burst that finds every connection leased is told
// 503 "database busy" by the handler's own acquire(); see leaseFailureStatus.)
bool requireOpenDB(const RegionStore& store, ResponseWriter& w);

// The built-in key of encrypted region files, the default of REGION_DB_KEY.
std::string builtInRegionKey();

}  // namespace vemora
