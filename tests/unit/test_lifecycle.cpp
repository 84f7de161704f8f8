// Whether the program can be started again after a settings save.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/lifecycle.h"
#include "core/platform.h"

using namespace vemora;
namespace fs = std::filesystem;

TEST(RestartFault, TheProgramAndItsEnvironmentMustFitTheSystem) {
  std::string self = executablePath().string();
  fs::path notRunnable = fs::temp_directory_path() / "vemora-not-runnable";
  std::ofstream(notRunnable) << "#!/bin/sh\n";
  fs::permissions(notRunnable, fs::perms::owner_read | fs::perms::owner_write);
  // Twenty entries just under the limit of one entry overflow the space of all of them.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 20; ++i) many.emplace_back("VEMORA_TEST_" + std::to_string(i), std::string(120 * 1024, 'v'));

  struct Case {
    const char* name;
    std::vector<std::string> commandLine;
    std::vector<std::pair<std::string, std::string>> changes;
    const char* want;  // start of the fault; "" for none
  };
  std::vector<Case> cases = {
      {"same program, settings of usual size", {self, "--flag"}, {{"ERP_KEY", std::string(8192, 'k')}}, ""},
      {"no command line", {}, {}, "empty command line"},
      {"one value longer than the system takes", {self}, {{"ERP_KEY", std::string(200000, 'k')}},
       "argument list too long: one entry of 200009 "},
      {"all values together longer than the system takes", {self}, many, "argument list too long: "},
  };
#ifndef _WIN32
  // On Windows the restart always starts the running program's own file, whatever the name.
  cases.push_back(
      {"program removed", {"/no/such/dir/vemora"}, {}, "program not found or not runnable: /no/such/dir/vemora"});
  cases.push_back({"program not runnable", {notRunnable.string()}, {}, "program not found or not runnable: "});
#endif
  for (const auto& c : cases) {
    std::string fault = restartFault(c.commandLine, c.changes);
    EXPECT_TRUE(fault.starts_with(c.want)) << c.name << ": " << fault;
    EXPECT_EQ(fault.empty(), std::string(c.want).empty()) << c.name << ": " << fault;
  }
  fs::remove(notRunnable);
}
