/*
 * Runs child processes through the Win32 API, with the process handle held in State. start()
 * builds the command line, limits inheritance to the standard handles by an attribute list and
 * keeps the handle CreateProcessW returns; wait() and kill() both work on that handle, which stays
 * open until the ChildProcess is destroyed or assigned over.
 */
#include "core/child_process.h"

#include <windows.h>

#include <vector>

#include "core/platform.h"
#include "core/utf16_windows.h"
#include "core/utf8_path.h"
#include "core/windows_command_line.h"

namespace vemora {

struct ChildProcess::State {
  HANDLE process = nullptr;
  ~State() {
    if (process) ::CloseHandle(process);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
// Closing the handle leaves the process running.
ChildProcess::~ChildProcess() = default;

namespace {

// The standard handles this process has, made inheritable so the child writes where we do.
std::vector<HANDLE> inheritableStandardHandles() {
  std::vector<HANDLE> handles;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    // Every handle named in an inheritance list must itself be inheritable, so one that can't be
    // made so is left out.
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
    bool seen = false;
    // Output and error often share one handle, and CreateProcessW refuses a list that names a
    // handle twice.
    for (HANDLE other : handles) seen = seen || other == h;
    if (!seen) handles.push_back(h);
  }
  return handles;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args) {
  // CreateProcessW may write into the command line, so it needs this modifiable buffer.
  std::wstring commandLine = toUTF16(windowsCommandLine(utf8Text(program), args));
  // Only the standard handles are passed on: a socket or file of ours that the child kept
  // open would outlive us (a replacement process could not bind our port).
  std::vector<HANDLE> handles = inheritableStandardHandles();
  // The first call is expected to fail: it only reports how many bytes a list with one attribute
  // takes.
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return std::unexpected("start " + utf8Text(program) + ": " + windowsErrorText(::GetLastError()));
  }
  // The list stores a pointer to the handles, not a copy, so the vector must live until the list
  // is deleted. Without a usable list the child inherits no handles at all.
  bool inherit = !handles.empty() &&
                 ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                             handles.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW info{};
  // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
  info.StartupInfo.cb = sizeof info;
  if (inherit) {
    info.lpAttributeList = list;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    info.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    info.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, inherit,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                  &info.StartupInfo, &pi);
  // Read before the cleanup calls, which could overwrite the thread's last error.
  DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!started) return std::unexpected("start " + utf8Text(program) + ": " + windowsErrorText(error));
  ::CloseHandle(pi.hThread);
  auto state = std::make_unique<State>();
  state->process = pi.hProcess;
  return ChildProcess(std::move(state));
}

ProcessExit ChildProcess::wait() {
  ::WaitForSingleObject(state_->process, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(state_->process, &code)) return {true, "exit status unknown"};
  // The code is unsigned, so a child ended by an access violation (0xC0000005) reads "exit status
  // 3221225477".
  return {code != 0, "exit status " + std::to_string(code)};
}

// The exit code 1 given here makes wait() report a failure with "exit status 1".
void ChildProcess::kill() { ::TerminateProcess(state_->process, 1); }

std::filesystem::path programOfCommand(const std::string&) { return executablePath(); }

}  // namespace vemora
