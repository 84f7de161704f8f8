/*
 * Answers questions about sockets, files, the environment and the machine with POSIX and Linux
 * calls. The functions keep no state of their own; what outlasts a call belongs to the process or
 * the socket, such as the ignored SIGPIPE and the environment. sendNow and waitWritable work as a
 * pair: a send that returns 0 can be tried again after the wait.
 */
#include "core/platform.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <boost/process/search_path.hpp>
#include <fmt/format.h>

#include "core/text.h"

extern char** environ;

namespace vemora {

void prepareStandardStreams() {}

// An ignored signal stays ignored across exec, so programs started later inherit this unless it is
// reset.
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

void releaseFreeHeapToOS() { malloc_trim(0); }

std::vector<std::string> machineHostNames() {
  // The buffer is zeroed and its last byte held back, so a name that gethostname cuts short still
  // ends in a zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return {};
  std::string name = toLowerASCII(buf);
  std::vector<std::string> names{name};
  // "Box.Example.org" gives "box.example.org" and "box"; a leading dot gives no label.
  if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) names.push_back(name.substr(0, dot));
  return names;
}

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

void prepareListeningSocket(SocketHandle s) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool socketPeerGone(int fd) {
  // POLLRDHUP also reports a peer that has only shut down its sending side. The zero timeout below
  // makes this a check, not a wait.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Peeking leaves the byte for the real reader. Only 0 means the end of the stream; -1 here is
    // not taken as gone.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }
  return false;
}

long long sendNow(int fd, std::string_view bytes) {
  // The flags apply to this call alone, so the socket's own blocking mode stays as it was. The
  // count may be less than the size of `bytes`.
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// A negative timeout would make poll wait forever, so it becomes 0. Ready, timed out and failed
// look the same to the caller, who learns more from the next send.
void waitWritable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1 << 30)));
}

// The descriptor stays open; closing it is left to its owner.
void interruptSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

std::expected<long long, std::string> fileModificationTimeNS(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(::strerror(errno)));
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::expected<long long, std::string> freeDiskBytes(const std::filesystem::path& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(std::string(::strerror(errno)));
  constexpr auto kMost = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // f_bavail counts units of f_frsize, not of f_bsize.
  unsigned long long blocks = st.f_bavail, blockSize = st.f_frsize;
  // Dividing first finds an overflow before the product is made; such a size is reported as the
  // largest long long.
  if (blockSize != 0 && blocks > kMost / blockSize) return std::numeric_limits<long long>::max();
  return static_cast<long long>(blocks * blockSize);
}

bool isRunnableFile(const std::filesystem::path& path) {
  std::error_code ec;
  // Directories can carry the execute bit too, hence the test for a regular file.
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A variable set to nothing gives an empty string, not nullopt. The value is copied because a
// later change of the environment may invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void setEnvironmentValue(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironmentValue(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::string processStartSizeFault(const std::vector<std::string>& commandLine,
                                  const std::vector<std::string>& environment) {
  // The kernel refuses one string longer than 32 pages, and strings plus their pointers
  // beyond the argument space (a quarter of the stack limit).
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t maxOne = 32 * page;
  const long argMax = ::sysconf(_SC_ARG_MAX);
  size_t total = 0;
  for (const auto* list : {&commandLine, &environment}) {
    for (const auto& entry : *list) {
      // The 1 is the terminating zero: with 4096-byte pages maxOne is 131072, so 131071 bytes is
      // the longest entry that passes.
      if (entry.size() + 1 > maxOne) {
        return fmt::format("argument list too long: one entry of {} bytes, the system takes {}", entry.size() + 1,
                           maxOne);
      }
      // With 8-byte pointers, an entry of 10 bytes counts as 19.
      total += entry.size() + 1 + sizeof(char*);
    }
  }
  // sysconf gives -1 when it has no limit to report; the total is then not checked.
  if (argMax > 0 && total > static_cast<size_t>(argMax)) {
    return fmt::format("argument list too long: {} bytes, the system takes {}", total, argMax);
  }
  return {};
}

std::vector<std::filesystem::path> browserCandidates() {
  std::vector<std::filesystem::path> found;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
    // A name not found on PATH gives an empty path and is left out, so the result may be empty.
    if (auto p = boost::process::search_path(name); !p.empty()) found.push_back(p.string());
  }
  return found;
}

}  // namespace vemora
