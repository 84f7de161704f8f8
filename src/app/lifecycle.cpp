/*
 * Restarts the program after a settings save in separate steps: a check that a new start can work,
 * a delayed shutdown of the server, and the start of the replacement process. The shutdown runs on
 * a detached thread that holds a reference to the App, so the App must outlive it. The check and
 * the start resolve the program from the first command line element in the same way.
 */
#include "app/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/child_process.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/utf8_path.h"

namespace vemora {

void scheduleRestartAfterSave(App& app) {
  app.restartAfterSave = true;
  // Later saves set the flag again but start no second shutdown.
  std::call_once(app.restartShutdown, [&app] {
    std::thread([&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (!app.httpSrv) return;
      if (auto done = app.httpSrv->shutdown(std::chrono::seconds(30)); !done) {
        logf("restart: http shutdown: {}", done.error());
      }
    }).detach();
  });
}

namespace {

// The environment entries after setting each (name, value) of `changes`.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (auto& entry : processEnvironment()) {
    // The "=" keeps the match to whole names: a change of PORT drops "PORT=80" but leaves
    // "PORTAL=x".
    bool replaced = std::any_of(changes.begin(), changes.end(),
                                [&entry](const auto& c) { return entry.starts_with(c.first + "="); });
    if (!replaced) entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

std::string restartFault(const std::vector<std::string>& commandLine,
                         const std::vector<std::pair<std::string, std::string>>& changes) {
  // Comes first because the next line reads element 0.
  if (commandLine.empty()) return "empty command line";
  auto program = programOfCommand(commandLine[0]);
  if (!isRunnableFile(program)) return "program not found or not runnable: " + utf8Text(program);
  return processStartSizeFault(commandLine, environmentWith(changes));
}

std::expected<void, std::string> spawnReplacementProcess(const std::vector<std::string>& commandLine) {
  if (commandLine.empty()) return std::unexpected(std::string("empty command line"));
  // Element 0 names the program; the arguments start at element 1.
  std::vector<std::string> args(commandLine.begin() + 1, commandLine.end());
  auto child = ChildProcess::start(programOfCommand(commandLine[0]), args);
  if (!child) return std::unexpected(child.error());
  return {};
}

}  // namespace vemora
