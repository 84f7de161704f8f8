#pragma once
// Log lines go to standard error as "YYYY/MM/DD HH:MM:SS message"; there are no levels.
// Request lines of the server go to standard output. Every line, of either kind, is made safe
// on its way out: control characters escaped (one message is one line), URLs without their
// user-info, and the configured keys masked in whatever spelling the line carries them.
// Thread-safe: the secrets are read and added under one lock.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/text.h"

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

// Outside text with the configured keys, and `extraSecret` (a key a request brought; masked
// from four characters on too), masked in every spelling (see maskSecrets), for messages and
// answers that quote it.
std::string maskKeys(std::string_view text, std::string_view extraSecret = {});

// The start of an outside text (an answer's body) to quote in a log line or a message, cut
// so that no key shows, not even its beginning (see outsideTextExcerpt).
OutsideExcerpt excerptForLog(std::string_view text, size_t maxBytes, std::string_view extraSecret = {});

}  // namespace vemora
