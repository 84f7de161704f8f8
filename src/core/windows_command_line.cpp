/*
 * Builds a command line by quoting each argument so that the started program's splitting rules
 * restore it.
 */
#include "core/windows_command_line.h"

namespace vemora {

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Length of the current backslash run, held back until the next character shows whether it must
  // be doubled: a\"b becomes "a\\\"b", and a trailing run is doubled too.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& arg : args) {
    line += ' ';
    line += quoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace vemora
