#include "distribution/downloaded_region_switch.h"

#include <filesystem>
#include <shared_mutex>

#include "core/log.h"
#include "core/text.h"
#include "core/utf8_path.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

// Each value is read under its own short hold; the locks are never held together.
bool databaseOpen(App& app) {
  std::shared_lock lock(app.dbMu);
  return app.db != nullptr;
}

std::string openPath(App& app) {
  std::shared_lock lock(app.dbMu);
  return app.sqlitePath;
}

std::string configuredActiveRegion(App& app) {
  std::shared_lock lock(app.settingsMu);
  return trimSpace(app.settings.Env.ActiveRegion);
}

std::string cleaned(const std::string& path) { return normalPathText(utf8Path(path)); }

void openWithNoneOpen(App& app, const std::string& target) {
  if (auto done = switchDatabase(app, target); !done) {
    logf("distribution: файл {} сохранён, открыть SQLite не удалось: {}", target, done.error());
    return;
  }
  logf("distribution: открыта локальная БД {}", target);
}

}  // namespace

void openDownloadedRegionIfDue(App& app, const std::string& code, const std::string& target) {
  if (!databaseOpen(app)) {
    openWithNoneOpen(app, target);
    return;
  }
  // A new file renamed onto the open one is reopened whatever the setting: connections made
  // later would read the new file through a handle made for the old one (an encrypted copy
  // has a salt of its own), pooled ones keep reading the old content.
  if (cleaned(openPath(app)) != cleaned(target)) {
    // A download never changes which region is configured, it only follows that setting.
    std::string active = configuredActiveRegion(app);
    if (active.empty() || active != code) return;
  }
  if (auto done = switchDatabase(app, target); !done) {
    logf("distribution: не удалось переключиться на скачанный {}: {}", target, done.error());
  }
}

}  // namespace vemora
