#pragma once
// The settings of the running process: where the settings file is and the record last loaded
// or saved. Locking: `mu` guards `env`; a reader copies the record under a shared hold
// (snapshot), a writer changes and saves it under the exclusive hold, so a save and the record
// never disagree. `envPath` is fixed at start-up.

#include <mutex>
#include <shared_mutex>
#include <string>

#include "settings/env_settings.h"

namespace vemora {

struct SettingsStore {
  std::string envPath;             // fixed at start-up
  mutable std::shared_mutex mu;
  EnvSettings env;                 // guarded by mu

  EnvSettings snapshot() const {
    std::shared_lock lock(mu);
    return env;
  }
};

}  // namespace vemora
