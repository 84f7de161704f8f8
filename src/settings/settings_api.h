#pragma once
// GET and POST /api/settings. What the answers need from the layers above settings (the open
// region, the restart) comes through SettingsHooks, which the composition fills in.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/http_server.h"
#include "core/json_writer.h"
#include "settings/settings_store.h"

namespace vemora {

OrderedJson envSettingsForAPI(const EnvSettings& s);
EnvSettings mergeEnvFromWebForm(const EnvSettings& current, const EnvSettings& form);

struct SettingsHooks {
  std::function<bool()> databaseReady;            // a region database is open
  std::function<std::string()> activeRegionCode;  // the open region's code, or ""
  // Why the program could not start again with the environment a save sets (name, value
  // pairs), or "" when it can.
  std::function<std::string(const std::vector<std::pair<std::string, std::string>>& changes)> restartFault;
  // Starts the restart that makes a save take effect; returns at once.
  std::function<void()> scheduleRestart;
};

void handleGetSettings(const SettingsStore& settings, const SettingsHooks& hooks, ResponseWriter& w, Request& r);
void handleSaveSettings(SettingsStore& settings, const SettingsHooks& hooks, ResponseWriter& w, Request& r);

}  // namespace vemora
