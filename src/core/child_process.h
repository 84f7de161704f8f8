#pragma once
// Starting other programs: the browser window and the replacement process after a settings
// save. One implementation per system (child_process_posix.cpp, child_process_windows.cpp).
//
// A ChildProcess is owned by one thread, which may block in wait(); kill() may be called
// from another thread meanwhile. Arguments and paths are UTF-8.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vemora {

// How a child process ended.
struct ProcessExit {
  bool failed = false;  // a non-zero exit code, or ended by a signal
  std::string text;     // "exit status 1", "signal 15 (Terminated)"
};

class ChildProcess {
 public:
  // Starts `program` with `args` (the program name is not among them), with this process's
  // standard streams, environment and working directory; the error text when it could not
  // be started.
  static std::expected<ChildProcess, std::string> start(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Leaves a process that still runs running.
  ~ChildProcess();

  // Blocks until the process has ended.
  ProcessExit wait();
  // Ends the process at once. Only before wait() has returned: after that, on POSIX, its
  // process id may already name another process.
  void kill();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The program a command name runs: a name with a directory part as it stands, a bare name
// as looked up on the PATH, or else the running program's own file. On Windows always the
// running program's own file, which no other process can remove while it runs.
std::filesystem::path programOfCommand(const std::string& commandName);

}  // namespace vemora
