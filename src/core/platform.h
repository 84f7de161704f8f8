#pragma once
// The few calls that differ between operating systems.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vemora {

// Gives freed heap memory back to the operating system (glibc keeps it otherwise).
void releaseFreeHeapToOS();

// This machine's host names in lower case: the name the system reports and, when that is
// fully qualified, its first label. Empty when the system reports none.
std::vector<std::string> machineHostNames();

// Path of the running executable; empty when it cannot be determined.
std::filesystem::path executablePath();

// True when the peer of a connected socket has closed or reset it (data still waiting
// to be read does not count as closed).
bool socketPeerGone(int fd);

// Sends what a connected socket takes without blocking: the number of bytes sent (0 when
// it takes none now), or -1 on an error.
long long sendNow(int fd, std::string_view bytes);

// Waits until the socket can take more bytes, or at most `timeout`.
void waitWritable(int fd, std::chrono::milliseconds timeout);

// Wakes a thread blocked in accept() or read() on this socket so it can return.
void interruptSocket(int fd);

// Ends a child process at once.
void killProcess(int pid);

// How a child process ended, from the status its wait gave.
struct ProcessExit {
  bool failed = false;  // a non-zero exit code, or ended by a signal
  std::string text;     // "exit status 1", "signal 15 (Terminated)"
};
ProcessExit describeProcessExit(int waitStatus);

// True when `path` names a file this process may run.
bool isRunnableFile(const std::filesystem::path& path);

// This process's environment as "NAME=value" entries.
std::vector<std::string> processEnvironment();

// Why a program could not be started with this command line and environment, or "" when
// the system would take them: it limits the size of one entry and of all of them together.
std::string processStartSizeFault(const std::vector<std::string>& commandLine,
                                  const std::vector<std::string>& environment);

// Ignores SIGPIPE so writes to a closed socket fail with an error instead of killing us.
void ignoreBrokenPipes();

}  // namespace vemora
