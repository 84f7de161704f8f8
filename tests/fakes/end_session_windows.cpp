// Ends the Windows session for the tests of the Windows build, as Windows does at log-off:
// every top-level window of the desktop, hidden ones included, is asked WM_QUERYENDSESSION
// and then told WM_ENDSESSION, each message waited for until its window's program answers,
// ends, or lets 5 seconds pass. Prints how many windows it told and ends with 0.

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

BOOL CALLBACK collect(HWND window, LPARAM windows) {
  reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
  return TRUE;
}

void send(HWND window, UINT message, WPARAM wparam) {
  DWORD_PTR answer = 0;
  ::SendMessageTimeoutW(window, message, wparam, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
}

}  // namespace

int main() {
  std::vector<HWND> windows;
  ::EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
  for (HWND window : windows) send(window, WM_QUERYENDSESSION, 0);
  for (HWND window : windows) send(window, WM_ENDSESSION, TRUE);
  std::printf("told %zu windows\n", windows.size());
  return 0;
}
