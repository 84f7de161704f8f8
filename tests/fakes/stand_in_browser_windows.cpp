// A browser stand-in for the window tests of the Windows build, the counterpart of the shell
// script the tests use on Linux. Each start writes a record of how it was started, then the
// stand-in behaves as the file next to it says ("<program without .exe>.txt", UTF-8):
//   calls <directory>          where the records go, one file per start named by its pid
//   then run                   runs until it is ended from outside (a window left open)
//   then close-on-file         ends with 0 once "<directory>\close" exists, and removes it
//   then exit <code>           ends at once with <code>
//   then sleep <seconds> exit <code>
// A record has the lines "pid <pid>", "arg <argument>" for each argument in order, and
// "profile exists" or "profile missing" for the --user-data-dir directory.

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::vector<std::string> arguments() {
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(utf8(args[i]));
  ::LocalFree(args);
  return out;
}

std::wstring ownPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void writeRecord(const std::wstring& calls, unsigned long pid, const std::vector<std::string>& args) {
  std::ostringstream record;
  record << "pid " << pid << "\n";
  std::string profile;
  for (const auto& a : args) {
    record << "arg " << a << "\n";
    if (a.rfind("--user-data-dir=", 0) == 0) profile = a.substr(16);
  }
  record << "profile " << (exists(wide(profile)) ? "exists" : "missing") << "\n";
  std::wstring name = calls + L"\\" + std::to_wstring(pid);
  {
    std::ofstream out(std::filesystem::path(name + L".tmp"), std::ios::binary);
    out << record.str();
  }
  ::MoveFileExW((name + L".tmp").c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  std::wstring self = ownPath();
  std::ifstream behaviour(std::filesystem::path(self.substr(0, self.size() - 4) + L".txt"), std::ios::binary);
  std::string line, calls, then;
  while (std::getline(behaviour, line)) {
    if (line.rfind("calls ", 0) == 0) calls = line.substr(6);
    if (line.rfind("then ", 0) == 0) then = line.substr(5);
  }
  std::wstring callsDir = wide(calls);
  writeRecord(callsDir, ::GetCurrentProcessId(), arguments());

  std::istringstream steps(then);
  std::string step;
  steps >> step;
  if (step == "run") ::Sleep(INFINITE);
  if (step == "close-on-file") {
    std::wstring close = callsDir + L"\\close";
    while (!exists(close)) ::Sleep(10);
    ::DeleteFileW(close.c_str());
    return 0;
  }
  if (step == "sleep") {
    double seconds = 0;
    steps >> seconds >> step;
    ::Sleep(static_cast<DWORD>(seconds * 1000));
  }
  int code = 0;
  if (step == "exit") steps >> code;
  return code;
}
