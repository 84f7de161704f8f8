#pragma once
// The application-mode browser window on our own page.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/child_process.h"

namespace vemora {

// "http://" and, for a host-less address, "localhost" put in front of the listen address.
std::string pageAddress(const std::string& listenAddr);

// Whether a window is asked for: VEMORA_BROWSER=none runs without one, so that no browser is
// found then is nothing to report.
bool windowWanted();

// VEMORA_BROWSER when it names an existing file ("none" turns the window off), then the
// platform's usual browser locations. Empty when none is found or none is wanted.
std::string findBrowser();

std::vector<std::string> browserArguments(const std::string& pageURL, const std::string& profileDir);

// A browser that cannot show a window (no display, no usable sandbox) ends with a failure
// within about a second. One that ends with a failure this soon after its start is taken
// for a window that never opened; a later end, or a clean one, is the operator closing it.
inline constexpr std::chrono::seconds kWindowStartupGrace{10};

// How the browser process ended and how long after its start.
struct BrowserEnd {
  ProcessExit exit;
  std::chrono::steady_clock::duration ranFor{};
};

bool windowNeverOpened(const BrowserEnd& end);

class BrowserWindow {
 public:
  // Makes the temporary profile directory and starts the browser; the error text when it
  // could not be started. `onEnded` runs on a background thread when the browser ends by
  // itself (not after terminate()).
  static std::expected<std::unique_ptr<BrowserWindow>, std::string> open(
      const std::string& browser, const std::string& pageURL, std::function<void(const BrowserEnd&)> onEnded,
      std::string& profileDir);
  ~BrowserWindow();
  void terminate();

 private:
  struct Process;
  std::unique_ptr<Process> process_;
};

// A new directory "vemora-gui-<random>" in the system's temporary directory; empty on failure.
std::string makeProfileDirectory();

}  // namespace vemora
