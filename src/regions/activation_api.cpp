/*
 * Answers a request to make another region's file the open database: it takes the region code from
 * the body, finds a local file for it, switches the store unless that file is already open, and
 * then saves the code in the settings. A failure in the earlier steps is answered before the
 * settings are touched.
 */
#include "regions/activation_api.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/json_answer.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8_path.h"
#include "regions/region_database.h"
#include "regions/region_files.h"
#include "settings/env_settings.h"
#include "settings/settings_store.h"

namespace vemora {

namespace {

// Compares paths by spelling only, so "a/./b" equals "a/b", but two links to one file count as
// different and cause a switch.
std::string cleaned(const std::string& path) { return utf8Text(utf8Path(path).lexically_normal()); }

// The file is written under the settings lock from the settings as they stand, so a settings
// save running at the same time is never undone by an older copy.
void rememberActiveRegion(SettingsStore& settings, const std::string& code) {
  std::unique_lock lock(settings.mu);
  settings.env.ActiveRegion = code;
  // A failed save is only logged: the new code stays in memory and the request still succeeds.
  if (auto saved = saveEnvSettings(settings.envPath, settings.env); !saved) {
    logf("activate: сохранение ACTIVE_REGION в .env: {}", saved.error());
  }
}

}  // namespace

void handleDatabaseActivate(SettingsStore& settings, RegionStore& store, ResponseWriter& w, Request& r) {
  auto raw = decodeTextMember(r.body, "region_code");
  if (!raw) {
    writeError(w, 400, "invalid json");
    return;
  }
  std::string code = trimSpace(*raw);
  if (code.empty()) {
    writeError(w, 400, "region_code is required");
    return;
  }
  std::string current;
  {
    // The path is copied and the lock released at once, because switchDatabase takes the same lock
    // exclusively and would wait forever on a shared hold kept by this thread.
    std::shared_lock lock(store.mu);
    current = store.sqlitePath;
  }
  std::string found = findLocalRegionFileForActivate(store, code);
  if (found.empty()) {
    writeError(w, 404, "database file for this region was not found locally");
    return;
  }
  bool switched = cleaned(found) != cleaned(current);
  if (switched) {
    if (auto done = switchDatabase(store, found); !done) {
      writeError(w, 500, done.error());
      return;
    }
  }
  rememberActiveRegion(settings, code);
  writeJSON(w, 200, Json{{"status", "ok"}, {"region_code", code}, {"path", found}, {"switched", switched}});
}

}  // namespace vemora
