// The Windows platform layer: command lines read back by the system, UTF-8 paths with
// Cyrillic letters and spaces on the disk, the environment, child processes and the
// browser's candidate locations.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <thread>

#include "app/browser_window.h"
#include "core/child_process.h"
#include "core/file_write.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/utf16_windows.h"
#include "core/utf8_path.h"
#include "core/windows_command_line.h"
#include "temporary_directory.h"
#include "windows_command_line_cases.h"

using namespace vemora;
namespace fs = std::filesystem;

namespace {

// The system's own parser is the judge here, so an escaping mistake can't cancel itself out.
// CommandLineToArgvW returns the pointer array and the strings in one block, so the arguments are
// copied to UTF-8 before LocalFree releases it.
std::vector<std::string> splitBySystem(const std::string& commandLine) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(toUTF16(commandLine).c_str(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(toUTF8(wide[i]));
  ::LocalFree(wide);
  return args;
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  // The former value is read before the new one is written; the other order would save the test's
  // own value and restore that.
  void set(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, environmentValue(name.c_str()));
    setEnvironmentValue(name, value);
  }
  ~ScopedEnvironment() {
    // Undone last to first, so a name set several times ends with the value it had before the
    // first call. The browser test sets VEMORA_BROWSER to "", to a path and to "none": going
    // backwards the path returns first and the value from before the test last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setEnvironmentValue(it->first, *it->second);
      else unsetEnvironmentValue(it->first);
    }
  }

 private:
  // One entry per call of set, not per name; std::nullopt means the variable did not exist and has
  // to be removed again, not set to an empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(WindowsPlatform, CommandLinesReadBackUnchanged) {
  std::string program = "C:\\Program Files\\Оператор\\vemora.exe";
  std::vector<std::string> args;
  for (const auto& c : kWindowsArgumentCases) args.push_back(c.arg);
  // The program's path has spaces in it, so it comes back as a single item only when it is quoted.
  auto back = splitBySystem(windowsCommandLine(program, args));
  // The program itself is item 0, hence one more than the arguments. This must be a fatal check,
  // because the loop below indexes back[i + 1] without looking at the size.
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(back[0], program);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << kWindowsArgumentCases[i].name;
}

TEST(WindowsPlatform, CyrillicPathsWithSpacesReachTheDiskAsWritten) {
  fs::path base = makeTemporaryDirectory("vemora-paths-");
  std::string dir = utf8Text(base) + "\\Мои документы\\vemora ёЖ";
  ASSERT_TRUE(fs::create_directories(utf8Path(dir)));
  std::string file = dir + "\\.env";
  ASSERT_TRUE(writeFileAtomically(file, "ERP_KEY=ключ\n", 0600));

  // The system finds the file under its UTF-16 name: nothing was written under a mangled one.
  EXPECT_NE(::GetFileAttributesW(toUTF16(file).c_str()), INVALID_FILE_ATTRIBUTES);
  std::ifstream in(utf8Path(file), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "ERP_KEY=ключ\n");
  std::vector<std::string> names;
  // The listing shows that the write left exactly one entry, so a temporary file that stayed
  // behind would fail here too.
  for (const auto& e : fs::directory_iterator(utf8Path(dir))) names.push_back(utf8Text(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{".env"});
  // "." is dropped, "sub\.." cancels out although no "sub" exists, and the trailing backslash
  // goes, which leaves dir as it was built.
  EXPECT_EQ(normalPathText(utf8Path(dir + "\\.\\sub\\..\\")), dir);
  // Windows does not delete a file while a stream holds it open without delete sharing, so the
  // stream is closed before the directory is removed.
  in.close();
  fs::remove_all(base);
}

TEST(WindowsPlatform, EnvironmentRoundTripReachesChildProcesses) {
  ScopedEnvironment env;
  env.set("VEMORA_TEST_ЗНАЧЕНИЕ", "Оператор с пробелом");
  EXPECT_EQ(environmentValue("VEMORA_TEST_ЗНАЧЕНИЕ"), "Оператор с пробелом");
  auto entries = processEnvironment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "VEMORA_TEST_ЗНАЧЕНИЕ=Оператор с пробелом"), entries.end());
  // Removed behind the back of env, which does no harm: its destructor restores what it saved in
  // set, whatever the value is by then.
  unsetEnvironmentValue("VEMORA_TEST_ЗНАЧЕНИЕ");
  EXPECT_EQ(environmentValue("VEMORA_TEST_ЗНАЧЕНИЕ"), std::nullopt);

  // A started process inherits what was set, and its exit status comes back.
  env.set("VEMORA_TEST_CHILD", "7");
  fs::path cmd = utf8Path(environmentValue("ComSpec").value_or("C:\\windows\\system32\\cmd.exe"));
  // cmd.exe expands %VEMORA_TEST_CHILD% from its own environment, so status 7 can come back only
  // if the variable was inherited. Any status but zero counts as failed.
  auto child = ChildProcess::start(cmd, {"/c", "exit %VEMORA_TEST_CHILD%"});
  ASSERT_TRUE(child) << child.error();
  ProcessExit exit = child->wait();
  EXPECT_TRUE(exit.failed);
  EXPECT_EQ(exit.text, "exit status 7");
}

TEST(WindowsPlatform, ChildProcessesCanBeEndedAndMissingProgramsAreErrors) {
  fs::path cmd = utf8Path(environmentValue("ComSpec").value_or("C:\\windows\\system32\\cmd.exe"));
  // Thirty pings about a second apart keep the command running for roughly half a minute, so kill
  // meets a live process.
  auto child = ChildProcess::start(cmd, {"/c", "ping -n 30 127.0.0.1 >nul"});
  ASSERT_TRUE(child) << child.error();
  child->kill();
  EXPECT_TRUE(child->wait().failed);

  // A program that can't be started is reported as an error value holding the path in UTF-8. What
  // follows the colon is left unchecked beyond the prefix.
  auto missing = ChildProcess::start(utf8Path("C:\\нет такой папки\\chrome.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("start C:\\нет такой папки\\chrome.exe: ")) << missing.error();
}

TEST(WindowsPlatform, TheRunningProgramIsWhatARestartStarts) {
  fs::path self = executablePath();
  EXPECT_EQ(toLowerASCII(utf8Text(self.filename())), "vemora_unit_tests.exe");
  EXPECT_TRUE(isRunnableFile(self));
  // The command's text does not decide the result: a bare name and a full path to another
  // directory both give the running executable.
  EXPECT_EQ(programOfCommand("vemora"), self);
  EXPECT_EQ(programOfCommand("C:\\elsewhere\\vemora.exe"), self);
}

TEST(WindowsPlatform, BrowserCandidatesInTheirOrderAndTheFirstThatExistsWins) {
  fs::path base = makeTemporaryDirectory("vemora-browsers-");
  std::string local = utf8Text(base) + "\\Local Оператор";
  std::string programs = utf8Text(base) + "\\Program Files";
  std::string programs86 = utf8Text(base) + "\\Program Files (x86)";
  ScopedEnvironment env;
  // The three roots point into the temporary directory, so browsers installed on the machine can't
  // influence the result.
  env.set("LocalAppData", local);
  env.set("ProgramFiles", programs);
  env.set("ProgramFiles(x86)", programs86);
  env.set("VEMORA_BROWSER", "");

  std::vector<std::string> got;
  // Chrome comes before Chromium and Chromium before Edge; within the first two the order is
  // LocalAppData, ProgramFiles, ProgramFiles(x86). The empty VEMORA_BROWSER adds no entry.
  for (const auto& p : browserCandidates()) got.push_back(utf8Text(p));
  EXPECT_EQ(got, (std::vector<std::string>{
                     local + "\\Google\\Chrome\\Application\\chrome.exe",
                     programs + "\\Google\\Chrome\\Application\\chrome.exe",
                     programs86 + "\\Google\\Chrome\\Application\\chrome.exe",
                     local + "\\Chromium\\Application\\chrome.exe",
                     programs + "\\Chromium\\Application\\chrome.exe",
                     programs86 + "\\Chromium\\Application\\chrome.exe",
                     programs86 + "\\Microsoft\\Edge\\Application\\msedge.exe",
                 }));

  auto place = [](const std::string& path) {
    fs::create_directories(utf8Path(path).parent_path());
    std::ofstream(utf8Path(path)) << "MZ";
  };
  EXPECT_EQ(findBrowser(), "");
  // Files are placed from the back of the list: Edge at index 6 is found while alone, then
  // Chromium at index 4 takes over although Edge is still there.
  place(got[6]);
  EXPECT_EQ(findBrowser(), got[6]);
  place(got[4]);
  EXPECT_EQ(findBrowser(), got[4]);
  std::string configured = utf8Text(base) + "\\свой браузер.exe";
  place(configured);
  env.set("VEMORA_BROWSER", configured);
  EXPECT_EQ(findBrowser(), configured);
  // "none" switches the search off: the result is empty even though three browser files exist by
  // now.
  env.set("VEMORA_BROWSER", "none");
  EXPECT_EQ(findBrowser(), "");
  fs::remove_all(base);
}

namespace {

// Opens `path` as another program would: reading, with no delete sharing, so the file can be
// neither replaced nor removed while the handle is open.
HANDLE holdOpen(const std::string& path) {
  return ::CreateFileW(toUTF16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Binary mode keeps line ends as they are on disk, so a stray CR would show up in the comparison.
// A file that can't be opened reads as an empty text.
std::string fileText(const std::string& path) {
  std::ifstream in(utf8Path(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A settings file "OLD=1\n" that another program holds open as the test begins.
class HeldSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    base = makeTemporaryDirectory("vemora-replace-");
    file = utf8Text(base / ".env");
    ASSERT_TRUE(writeFileAtomically(file, "OLD=1\n", 0600));
    // The handle is opened after the first write; held earlier, it would stand in the way of
    // creating the starting content.
    held = holdOpen(file);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
  }

  fs::path base;
  std::string file;
  // The fixture does not close this handle; each test closes it once, at the moment its scenario
  // needs.
  HANDLE held = INVALID_HANDLE_VALUE;
};

TEST_F(HeldSettingsFile, HeldOpenForAMomentItIsStillReplaced) {
  // The handle goes away after 300 ms while the write below is under way, so the write succeeds
  // only by trying again past the first refusal.
  std::thread release([this] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  auto written = writeFileAtomically(file, "NEW=1\n", 0600);
  // Joined before the fatal check: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(fileText(file), "NEW=1\n");
}

TEST_F(HeldSettingsFile, HeldOpenThroughoutItKeepsItsContentAndTheErrorSaysWhy) {
  // The handle is closed after this call has returned, so every attempt inside it meets the held
  // file and it must give up by itself.
  auto written = writeFileAtomically(file, "NEW=1\n", 0600);
  ::CloseHandle(held);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find(file), std::string::npos) << written.error();
  EXPECT_EQ(fileText(file), "OLD=1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) names.push_back(utf8Text(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{".env"});  // no temporary copy left behind
}
