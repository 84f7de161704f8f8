/*
 * Decides what follows a stored download and logs how it went. The cases are tried in order: a
 * file already reopened during its replacement is settled, with no database open the new file is
 * opened, and otherwise the configured region decides. Failures of a switch go to the log and not
 * to the caller.
 */
#include "distribution/downloaded_region_switch.h"


#include "core/log.h"
#include "core/text.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

void openWithNoneOpen(RegionStore& store, const std::string& target) {
  if (auto done = switchDatabase(store, target); !done) {
    logf("distribution: файл {} сохранён, открыть SQLite не удалось: {}", target, done.error());
    return;
  }
  logf("distribution: открыта локальная БД {}", target);
}

}  // namespace

void openDownloadedRegionIfDue(const RegionShelf& shelf, const std::string& code, const downloadedRegionFile& stored) {
  const std::string& target = stored.path;
  // Set even when that reopening failed; the failure is logged and no second attempt is made here.
  if (stored.openFile.reopened) {
    if (!stored.openFile.reopenError.empty()) {
      logf("distribution: не удалось переключиться на скачанный {}: {}", target, stored.openFile.reopenError);
    }
    return;
  }
  if (!databaseOpen(shelf.store)) {
    openWithNoneOpen(shelf.store, target);
    return;
  }
  // A download never changes which region is configured, it only follows that setting.
  std::string active = trimSpace(shelf.settings.snapshot().ActiveRegion);
  // With no region configured, or another one, the open database stays as it is.
  if (active.empty() || active != code) return;
  if (auto done = switchDatabase(shelf.store, target); !done) {
    logf("distribution: не удалось переключиться на скачанный {}: {}", target, done.error());
  }
}

}  // namespace vemora
