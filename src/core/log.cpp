/*
 * Cleans each message and writes it through one of two spdlog loggers, each built on first use.
 * logLine and requestLogLine both go through logSafeLine and differ only in the stream, standard
 * error or standard output. maskInLogs fills a process-wide list guarded by its own mutex, and the
 * masking functions work on copies of it, so a secret is masked only in lines made after it was
 * added.
 */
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
  // base_sink calls this and flush_ with its mutex held, so lines from several threads do not mix.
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
  // Trace is the lowest level, so each line is flushed as soon as it is written.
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
  // Other spellings (percent-encoded, escaped, ...) are found by decoding the text.
  if (std::find(s.values.begin(), s.values.end(), secret) == s.values.end()) s.values.emplace_back(secret);
}

namespace {

// Returns a copy so that masking runs without the lock; `extraSecret` joins the copy only and is
// not remembered.
std::vector<std::string> secretsWith(std::string_view extraSecret) {
  std::vector<std::string> all;
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mu);
    all = s.values;
  }
  if (extraSecret.size() >= 4) all.emplace_back(extraSecret);
  return all;
}

}  // namespace

std::string maskKeys(std::string_view text, std::string_view extraSecret) {
  return maskSecrets(text, secretsWith(extraSecret));
}

OutsideExcerpt excerptForLog(std::string_view text, size_t maxBytes, std::string_view extraSecret) {
  return outsideTextExcerpt(text, maxBytes, secretsWith(extraSecret));
}

std::string logSafeLine(std::string_view message) {
  // Escaping comes last, so masking still sees the raw control characters.
  return escapeControlChars(maskKeys(withoutUserInfo(message)));
}

// The message is an argument, not the format, so braces in it stay plain text.
void logLine(std::string_view message) { errLogger().info("{}", logSafeLine(message)); }

void requestLogLine(std::string_view line) { outLogger().info("{}", logSafeLine(line)); }

}  // namespace vemora
