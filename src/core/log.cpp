#include "core/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace vemora {
namespace {

// Lines go through the C runtime's stream on every system, so a stream redirected after
// start-up (as the tests capture standard error) gets them too.
class StreamSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
};

std::shared_ptr<spdlog::logger> makeLogger(const char* name, bool toStdout) {
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<StreamSink>(toStdout ? stdout : stderr));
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

struct Secrets {
  std::mutex mu;
  std::vector<std::string> values;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

}  // namespace

void maskInLogs(std::string_view secret) {
  if (secret.size() < 4) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  // As written, and as it stands in a query string.
  for (std::string form : {std::string(secret), queryEscape(secret)}) {
    if (std::find(s.values.begin(), s.values.end(), form) == s.values.end()) s.values.push_back(std::move(form));
  }
}

std::string logSafeLine(std::string_view message) {
  std::string line = escapeControlChars(withoutUserInfo(message));
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  for (const std::string& secret : s.values) {
    std::string shown = escapeControlChars(secret);
    for (size_t at = line.find(shown); at != std::string::npos; at = line.find(shown, at + 5)) {
      line.replace(at, shown.size(), "xxxxx");
    }
  }
  return line;
}

void logLine(std::string_view message) { errLogger().info("{}", logSafeLine(message)); }

void requestLogLine(std::string_view line) { outLogger().info("{}", logSafeLine(line)); }

}  // namespace vemora
