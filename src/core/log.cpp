#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vemora {
namespace {

std::shared_ptr<spdlog::logger> makeLogger(const char* name, bool toStdout) {
  std::shared_ptr<spdlog::logger> logger;
  if (toStdout) {
    logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else {
    logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  logger->set_pattern(toStdout ? "%v" : "%Y/%m/%d %H:%M:%S %v");
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger& errLogger() {
  static auto logger = makeLogger("vemora", false);
  return *logger;
}

spdlog::logger& outLogger() {
  static auto logger = makeLogger("vemora-requests", true);
  return *logger;
}

}  // namespace

void logLine(std::string_view message) { errLogger().info("{}", message); }

void requestLogLine(std::string_view line) { outLogger().info("{}", line); }

}  // namespace vemora
