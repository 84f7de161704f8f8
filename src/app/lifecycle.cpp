#include "app/lifecycle.h"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/search_path.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/http_server.h"
#include "core/log.h"
#include "core/platform.h"

namespace vemora {

namespace bp = boost::process;

void scheduleRestartAfterSave(App& app) {
  app.restartAfterSave = true;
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

// The program to start again: a bare name was found on the PATH when we were started, so it
// is looked up the same way.
boost::filesystem::path replacementProgram(const std::string& commandName) {
  if (commandName.find('/') != std::string::npos) return commandName;
  boost::filesystem::path program = bp::search_path(commandName);
  return program.empty() ? boost::filesystem::path(executablePath().string()) : program;
}

// The environment entries after setting each (name, value) of `changes`.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (auto& entry : processEnvironment()) {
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
  if (commandLine.empty()) return "empty command line";
  auto program = replacementProgram(commandLine[0]);
  if (!isRunnableFile(program.string())) return "program not found or not runnable: " + program.string();
  return processStartSizeFault(commandLine, environmentWith(changes));
}

std::expected<void, std::string> spawnReplacementProcess(const std::vector<std::string>& commandLine) {
  if (commandLine.empty()) return std::unexpected(std::string("empty command line"));
  boost::filesystem::path program = replacementProgram(commandLine[0]);
  std::vector<std::string> args(commandLine.begin() + 1, commandLine.end());
  try {
    bp::child child(program, bp::args(args));
    child.detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace vemora
