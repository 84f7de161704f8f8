#include "app/lifecycle.h"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/search_path.hpp>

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

std::expected<void, std::string> spawnReplacementProcess(const std::vector<std::string>& commandLine) {
  if (commandLine.empty()) return std::unexpected(std::string("empty command line"));
  boost::filesystem::path program = commandLine[0];
  if (commandLine[0].find('/') == std::string::npos) {
    // A bare name was found on the PATH when we were started; look it up the same way.
    program = bp::search_path(commandLine[0]);
    if (program.empty()) program = executablePath().string();
  }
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
