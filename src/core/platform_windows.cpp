#include "core/platform.h"

// winsock2.h must come before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf16_windows.h"
#include "core/utf8_path.h"
#include "core/windows_command_line.h"

namespace vemora {

namespace {

// The longest command line, and the longest environment variable, in UTF-16 units with the
// terminating zero.
constexpr size_t kMaxCommandLine = 32767;
constexpr size_t kMaxEnvironmentEntry = 32767;

// select() on one socket with a timeout: true when it is ready for what `forWriting` asks.
bool socketReady(SocketHandle s, bool forWriting, std::chrono::milliseconds timeout) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(static_cast<SOCKET>(s), &ready);
  fd_set failed = ready;
  long long ms = std::clamp<long long>(timeout.count(), 0, 1LL << 30);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  int n = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &tv);
  return n > 0;
}

}  // namespace

void prepareStandardStreams() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

// Windows has no SIGPIPE: a send on a closed socket fails with an error.
void ignoreBrokenPipes() {}

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(toUTF8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void releaseFreeHeapToOS() { ::_heapmin(); }

std::vector<std::string> machineHostNames() {
  wchar_t buf[256] = {};
  DWORD size = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsFullyQualified, buf, &size) || size == 0) return {};
  std::string name = toLowerASCII(toUTF8({buf, size}));
  std::vector<std::string> names{name};
  if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) names.push_back(name.substr(0, dot));
  return names;
}

std::filesystem::path executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

// No SO_REUSEADDR: on Windows it would let another socket take the port, and a port whose
// old connections linger can be bound again without it. The socket is kept from the
// processes vemora starts, so a replacement process never finds its port held by a copy.
void prepareListeningSocket(SocketHandle s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

bool socketPeerGone(SocketHandle s) {
  if (!socketReady(s, false, std::chrono::milliseconds(0))) return false;
  char c;
  int n = ::recv(static_cast<SOCKET>(s), &c, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK && ::WSAGetLastError() != WSAEMSGSIZE);
}

long long sendNow(SocketHandle s, std::string_view bytes) {
  // Winsock has no per-call non-blocking flag: the socket is non-blocking for this one send.
  SOCKET sock = static_cast<SOCKET>(s);
  u_long on = 1, off = 0;
  if (::ioctlsocket(sock, FIONBIO, &on) != 0) return -1;
  int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
  int n = ::send(sock, bytes.data(), chunk, 0);
  int err = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  ::ioctlsocket(sock, FIONBIO, &off);
  if (n >= 0) return n;
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? 0 : -1;
}

void waitWritable(SocketHandle s, std::chrono::milliseconds timeout) { socketReady(s, true, timeout); }

void interruptSocket(SocketHandle s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  // A thread blocked in accept() or recv() is not woken by shutdown alone.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

std::expected<long long, std::string> fileModificationTimeNS(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(windowsErrorText(::GetLastError()));
  }
  // A FILETIME counts 100 ns steps since 1601-01-01; 1970 is 11644473600 seconds later.
  constexpr long long kStepsTo1970 = 11'644'473'600LL * 10'000'000;
  long long steps = (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
  return (steps - kStepsTo1970) * 100;
}

std::expected<long long, std::string> freeDiskBytes(const std::filesystem::path& dir) {
  // A share (\\server\share) is named with a trailing separator; a local directory may be.
  std::wstring name = dir.wstring();
  if (!name.empty() && name.back() != L'\\' && name.back() != L'/') name.push_back(L'\\');
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(windowsErrorText(::GetLastError()));
  }
  constexpr auto kMost = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  return static_cast<long long>(std::min<unsigned long long>(available.QuadPart, kMost));
}

bool isRunnableFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::string ext = toLowerASCII(utf8Text(path.extension()));
  return ext == ".exe" || ext == ".com";
}

std::optional<std::string> environmentValue(const char* name) {
  const wchar_t* v = ::_wgetenv(toUTF16(name).c_str());
  return v ? std::optional<std::string>(toUTF8(v)) : std::nullopt;
}

void setEnvironmentValue(const std::string& name, const std::string& value) {
  // Sets the C runtime's copy and the system's, which started processes inherit.
  ::_wputenv_s(toUTF16(name).c_str(), toUTF16(value).c_str());
}

// An empty value removes the variable.
void unsetEnvironmentValue(const std::string& name) { ::_wputenv_s(toUTF16(name).c_str(), L""); }

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    // Entries such as "=C:=C:\dir" are the shell's per-drive directories, not variables.
    if (*e != L'=') entries.push_back(toUTF8(e));
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::string processStartSizeFault(const std::vector<std::string>& commandLine,
                                  const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    size_t units = toUTF16(entry).size() + 1;
    if (units > kMaxEnvironmentEntry) {
      return fmt::format("argument list too long: one entry of {} characters, the system takes {}", units,
                         kMaxEnvironmentEntry);
    }
  }
  if (commandLine.empty()) return {};
  std::vector<std::string> args(commandLine.begin() + 1, commandLine.end());
  size_t units = toUTF16(windowsCommandLine(commandLine[0], args)).size() + 1;
  if (units > kMaxCommandLine) {
    return fmt::format("argument list too long: a command line of {} characters, the system takes {}", units,
                       kMaxCommandLine);
  }
  return {};
}

std::vector<std::filesystem::path> browserCandidates() {
  const std::pair<const char*, const char*> locations[] = {
      {"LocalAppData", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"LocalAppData", "\\Chromium\\Application\\chrome.exe"},
      {"ProgramFiles", "\\Chromium\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "\\Chromium\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "\\Microsoft\\Edge\\Application\\msedge.exe"},
  };
  std::vector<std::filesystem::path> found;
  for (const auto& [var, tail] : locations) {
    if (auto base = environmentValue(var); base && !base->empty()) found.push_back(utf8Path(*base + tail));
  }
  return found;
}

}  // namespace vemora
