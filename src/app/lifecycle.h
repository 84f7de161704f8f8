#pragma once
// The self-restart after a settings save.

#include <expected>
#include <string>
#include <vector>

#include "app/app.h"

namespace vemora {

// Sets restartAfterSave; the first call in the life of the process also starts the restart
// task, which waits 400 ms and then shuts the server down (30 s limit). Returns at once.
void scheduleRestartAfterSave(App& app);

// Starts the program again with the same command line, standard streams, environment and
// working directory; does not wait for it.
std::expected<void, std::string> spawnReplacementProcess(const std::vector<std::string>& commandLine);

}  // namespace vemora
