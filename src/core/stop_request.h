#pragma once
// The user or the system asking the program to stop: Ctrl+C, the terminal or console window
// closed, the session logging off, the system shutting down. POSIX: SIGINT, SIGTERM and
// SIGHUP (stop_request_posix.cpp). Windows: the console's control events, and the end of
// the session as a hidden window receives it, since a program that uses the window system
// gets no console event for that (stop_request_windows.cpp).
//
// Once watched, those requests no longer end the process at once; `requested` runs instead,
// on a thread of its own and once in the life of the process, and the program stops itself.
// On Windows the system still ends the process a few seconds after a closed console or an
// ended session, whether it has finished or not; processes this one started do not inherit
// any of this.

#include <functional>

namespace vemora {

// Call once, early, before other threads start. Returns once the requests are watched: on
// Windows, once the hidden window exists (or the window system has refused one).
void watchStopRequests(std::function<void()> requested);

}  // namespace vemora
