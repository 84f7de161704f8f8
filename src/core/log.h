#pragma once
// Log lines go to standard error as "YYYY/MM/DD HH:MM:SS message"; there are no levels.
// Request lines of the server go to standard output.

#include <fmt/format.h>

#include <string_view>

namespace vemora {

void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

void requestLogLine(std::string_view line);

}  // namespace vemora
