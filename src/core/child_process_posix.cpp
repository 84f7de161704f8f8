/*
 * Runs child processes through Boost.Process, whose child object is kept behind the State pointer.
 * start() fills a State and hands it to the new ChildProcess; wait() collects the child and turns
 * its raw wait status into a ProcessExit, while kill() only signals the process id, so the waiting
 * thread still gets the status.
 */
#include "core/child_process.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/search_path.hpp>

#include "core/platform.h"

namespace vemora {

namespace bp = boost::process;

namespace {

// Takes the raw status word, not an exit code: exit(3) gives failed and "exit status 3", an end by
// signal 9 gives failed and "signal 9 (Killed)" on Linux.
ProcessExit describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    int code = WEXITSTATUS(waitStatus);
    return {code != 0, "exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = ::strsignal(sig);
    return {true, "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string())};
  }
  // A status that is neither an exit nor a signal counts as failed, so it can't pass for success.
  return {true, "wait status " + std::to_string(waitStatus)};
}

}  // namespace

struct ChildProcess::State {
  bp::child child;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

// A moved-from object has a null state_, hence the test before the child is touched.
ChildProcess::~ChildProcess() {
  // A child object would end its process when destroyed; a process we started outlives it.
  if (state_ && state_->child.valid()) state_->child.detach();
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args) {
  auto state = std::make_unique<State>();
  try {
    // This constructor throws when the program can't be started; the handler turns that into the
    // error text.
    state->child = bp::child(boost::filesystem::path(program.string()), bp::args(args));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return ChildProcess(std::move(state));
}

ProcessExit ChildProcess::wait() {
  std::error_code ec;
  state_->child.wait(ec);
  return describeWaitStatus(state_->child.native_exit_code());
}

void ChildProcess::kill() {
  // No waitpid here: it would race with the thread that waits.
  ::kill(state_->child.id(), SIGKILL);
}

std::filesystem::path programOfCommand(const std::string& commandName) {
  if (commandName.find('/') != std::string::npos) return commandName;
  // search_path gives an empty path when the PATH has no such program.
  std::filesystem::path program = bp::search_path(commandName).string();
  return program.empty() ? executablePath() : program;
}

}  // namespace vemora
