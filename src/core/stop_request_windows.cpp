#include "core/stop_request.h"

#include <windows.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

namespace vemora {

namespace {

std::function<void()> stopRequested;
std::atomic<bool> stopRequestSeen{false};

void requestStop() {
  if (!stopRequestSeen.exchange(true)) stopRequested();
}

// Ctrl+C and Ctrl+Break leave the process running once handled. For a closed console, a
// log-off or a shutdown the system ends the process as soon as this returns, so it waits for
// the program to end by itself; the system's own time limit still applies.
BOOL WINAPI onConsoleEvent(DWORD event) {
  requestStop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  ::Sleep(INFINITE);
  return TRUE;
}

// The session's end reaches a program that uses the window system as messages to its
// top-level windows, hidden ones included (a message-only window gets no broadcasts).
LRESULT CALLBACK sessionWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && wparam) {
    requestStop();
    ::Sleep(INFINITE);  // the system ends the process when this returns
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The hidden window, or null when there is no window system to ask (Wine without a display).
HWND createSessionWindow() {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = sessionWindowProc;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"vemora-session-end";
  if (!::RegisterClassW(&windowClass)) return nullptr;
  return ::CreateWindowExW(0, windowClass.lpszClassName, L"vemora", 0, 0, 0, 0, 0, nullptr, nullptr,
                           windowClass.hInstance, nullptr);
}

// The window belongs to the thread that made it and hears only while that thread reads its
// messages, so it is made here and not by the caller. The promise is this thread's own, so
// the shared state outlives the caller's wake-up.
void watchSessionEnd(std::promise<void> windowMade) {
  HWND window = createSessionWindow();
  windowMade.set_value();
  if (!window) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
}

}  // namespace

void watchStopRequests(std::function<void()> requested) {
  stopRequested = std::move(requested);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Returns once the window is there: a session that ends right after the start is heard,
  // and the window system is set up in this process before the server's threads start.
  // Under Wine on a display, making the window while the server accepted its first
  // connections has left that connection unanswered now and then.
  std::promise<void> windowMade;
  std::future<void> made = windowMade.get_future();
  std::thread(watchSessionEnd, std::move(windowMade)).detach();
  made.wait();
}

}  // namespace vemora
