#pragma once
// The self-restart after a settings save.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

namespace vemora {

// Sets restartAfterSave; the first call in the life of the process also starts the restart
// task, which waits 400 ms and then shuts the server down (30 s limit). Returns at once.
void scheduleRestartAfterSave(App& app);

// Why the program could not be started again after a save that sets `changes` (name, value)
// in the environment, or "" when it can: the program must still be there and runnable, and
// its command line and environment must fit the system's limits. Checked before a save is
// accepted, since a restart that fails leaves nothing listening.
std::string restartFault(const std::vector<std::string>& commandLine,
                         const std::vector<std::pair<std::string, std::string>>& changes);

// Starts the program again with the same command line, standard streams, environment and
// working directory; does not wait for it.
std::expected<void, std::string> spawnReplacementProcess(const std::vector<std::string>& commandLine);

}  // namespace vemora
