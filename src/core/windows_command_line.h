#pragma once
// The command line of a Windows process is one string, which the started program splits
// into its arguments (CommandLineToArgvW and the C runtime follow the same rules). Pure text
// functions, so they are built and tested on every system.

#include <string>
#include <string_view>
#include <vector>

namespace vemora {

// One argument as it must be written so that it is read back unchanged: as it stands when
// it has no space, tab, line break or quote and is not empty; otherwise in quotes, with each
// quote and each run of backslashes before a quote or the closing quote escaped.
std::string quoteWindowsArgument(std::string_view arg);

// The program in quotes (a program path cannot hold a quote, and the first word is read
// without backslash escapes), then each argument quoted, separated by spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vemora
