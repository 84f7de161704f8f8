#pragma once
// What the code under test wrote to standard error since
// ::testing::internal::CaptureStderr(), with its line ends as written: on Windows the capture
// goes through a file in text mode, which turns each "\n" into "\r\n" (vemora.exe itself writes
// its standard streams in binary mode).

#include <gtest/gtest.h>

#include <string>

inline std::string capturedLog() {
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string out;
  out.reserve(log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    if (!(log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n')) out.push_back(log[i]);
  }
  return out;
}
