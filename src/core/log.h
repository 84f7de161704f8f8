#pragma once
// Log lines go to standard error as "YYYY/MM/DD HH:MM:SS message"; there are no levels.
// Request lines of the server go to standard output. Every line, of either kind, is made safe
// on its way out: control characters escaped (one message is one line), URLs without their
// user-info, and the configured keys masked. Thread-safe: the secrets are read and added under
// one lock.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vemora {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

void requestLogLine(std::string_view line);

// A configured key or password: from now on it shows as "xxxxx" in every log line. Values
// shorter than four characters are not masked (masking them would garble every line).
void maskInLogs(std::string_view secret);

// What a line becomes on its way out (see above).
std::string logSafeLine(std::string_view message);

}  // namespace vemora
