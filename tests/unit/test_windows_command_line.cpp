// Quoting the arguments of a Windows command line (built and checked on every system; the
// Windows unit tests also read each line back through the system's own splitter).

#include <gtest/gtest.h>

#include "core/windows_command_line.h"
#include "windows_command_line_cases.h"

using namespace vemora;

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  for (const auto& c : kWindowsArgumentCases) {
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.name;
  }
}

TEST(WindowsCommandLine, ProgramInQuotesThenTheArguments) {
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\vemora\\vemora.exe", {"--encrypt-db", "a b.sqlite", ""}),
            "\"C:\\Program Files\\vemora\\vemora.exe\" --encrypt-db \"a b.sqlite\" \"\"");
}
