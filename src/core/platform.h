#pragma once
// The few calls that differ between operating systems: sockets, the process and its
// environment, the machine. One implementation per system (platform_posix.cpp,
// platform_windows.cpp), chosen by the build; nothing else in vemora asks which system it
// runs on. Text crosses this interface as UTF-8 on every system.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemora {

// A socket as the system names it: a descriptor on POSIX, a SOCKET handle on Windows.
#ifdef _WIN32
using SocketHandle = unsigned long long;
inline constexpr SocketHandle kNoSocket = ~0ull;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Standard output and error carry log lines as written: a Windows console shows them as
// UTF-8 (it would take them for its legacy code page) and no line end is rewritten.
void prepareStandardStreams();

// Makes writes to a closed socket fail with an error instead of ending the process.
void ignoreBrokenPipes();

// The program's arguments as UTF-8, the program name first. Windows hands a narrow main
// its arguments in the legacy code page, so there they are read from the UTF-16 command line.
std::vector<std::string> programArguments(int argc, char** argv);

// Gives freed heap memory back to the operating system (the C library keeps it otherwise).
void releaseFreeHeapToOS();

// This machine's host names in lower case: the name the system reports and, when that is
// fully qualified, its first label. Empty when the system reports none.
std::vector<std::string> machineHostNames();

// Path of the running executable; empty when it cannot be determined.
std::filesystem::path executablePath();

// Sets the options a listening socket needs before its bind. POSIX: the port may be bound
// again while connections of an earlier process linger (SO_REUSEADDR). Windows allows that
// without any option, and there SO_REUSEADDR would let another program bind the same port.
void prepareListeningSocket(SocketHandle s);

// True when the peer of a connected socket has closed or reset it (data still waiting
// to be read does not count as closed).
bool socketPeerGone(SocketHandle s);

// Sends what a connected socket takes without blocking: the number of bytes sent (0 when
// it takes none now), or -1 on an error.
long long sendNow(SocketHandle s, std::string_view bytes);

// Waits until the socket can take more bytes, or at most `timeout`.
void waitWritable(SocketHandle s, std::chrono::milliseconds timeout);

// Wakes a thread blocked in accept() or read() on this socket so it can return.
void interruptSocket(SocketHandle s);

// When the file at `path` was last written, in nanoseconds since 1970-01-01 UTC, at the
// precision the system keeps (Windows: steps of 100 ns); an error text when it cannot be read.
// The standard library gives whole seconds on Windows, too coarse to tell a rewritten file.
std::expected<long long, std::string> fileModificationTimeNS(const std::filesystem::path& path);

// Bytes free for this process on the file system that holds the directory `dir` (blocks kept
// for the administrator do not count, nor, on Windows, what the user's quota forbids); an
// error text when the system cannot tell.
std::expected<long long, std::string> freeDiskBytes(const std::filesystem::path& dir);

// True when `path` names a file this process may run.
bool isRunnableFile(const std::filesystem::path& path);

// A variable of this process's environment; nullopt when it is not set.
std::optional<std::string> environmentValue(const char* name);

// Sets a variable of this process's environment, so that the processes it starts get it.
// Windows keeps no empty variables: there an empty value removes the variable.
void setEnvironmentValue(const std::string& name, const std::string& value);

// Removes a variable from this process's environment.
void unsetEnvironmentValue(const std::string& name);

// This process's environment as "NAME=value" entries.
std::vector<std::string> processEnvironment();

// Why a program could not be started with this command line and environment, or "" when
// the system would take them: it limits the size of one entry and of all of them together.
std::string processStartSizeFault(const std::vector<std::string>& commandLine,
                                  const std::vector<std::string>& environment);

// The usual places of a Chromium-family browser on this system, in the order they are
// tried; each may or may not exist.
std::vector<std::filesystem::path> browserCandidates();

}  // namespace vemora
