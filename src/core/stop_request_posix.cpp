#include "core/stop_request.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vemora {

namespace {

// A signal handler may do next to nothing; it only passes the signal on through this pipe
// to the thread that calls `requested`. Handlers, unlike ignored or blocked signals, are
// reset when a started program replaces the process image.
int wakePipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(wakePipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watchStopRequests(std::function<void()> requested) {
  if (::pipe(wakePipe) != 0) return;  // without the pipe the signals keep their default action
  std::thread([requested = std::move(requested)] {
    char byte;
    while (::read(wakePipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    requested();
  }).detach();
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace vemora
