#pragma once
// UTF-8 inside vemora, UTF-16 at the Windows API: the conversions, and the text of a Windows
// error code. For the *_windows.cpp files only.

#include <string>
#include <string_view>

namespace vemora {

std::wstring toUTF16(std::string_view text);
std::string toUTF8(std::wstring_view text);

// The system's message for an error code (GetLastError, WSAGetLastError), without the
// trailing line break and full stop.
std::string windowsErrorText(unsigned long code);

}  // namespace vemora
