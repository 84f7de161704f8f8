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

namespace vemora {

namespace {

std::string cleaned(const std::string& path) { return utf8Text(utf8Path(path).lexically_normal()); }

// The file is written under the settings lock from the settings as they stand, so a settings
// save running at the same time is never undone by an older copy.
void rememberActiveRegion(App& app, const std::string& code) {
  std::unique_lock lock(app.settingsMu);
  app.settings.Env.ActiveRegion = code;
  if (auto saved = saveEnvSettings(app.envPath, app.settings.Env); !saved) {
    logf("activate: сохранение ACTIVE_REGION в .env: {}", saved.error());
  }
}

}  // namespace

void handleDatabaseActivate(App& app, ResponseWriter& w, Request& r) {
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
    std::shared_lock lock(app.dbMu);
    current = app.sqlitePath;
  }
  std::string found = findLocalRegionFileForActivate(app, code);
  if (found.empty()) {
    writeError(w, 404, "database file for this region was not found locally");
    return;
  }
  bool switched = cleaned(found) != cleaned(current);
  if (switched) {
    if (auto done = switchDatabase(app, found); !done) {
      writeError(w, 500, done.error());
      return;
    }
  }
  rememberActiveRegion(app, code);
  writeJSON(w, 200, Json{{"status", "ok"}, {"region_code", code}, {"path", found}, {"switched", switched}});
}

}  // namespace vemora
