#pragma once
// The application-mode browser window on our own page.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vemora {

// "http://" and, for a host-less address, "localhost" put in front of the listen address.
std::string pageAddress(const std::string& listenAddr);

// VEMORA_BROWSER when it names an existing file ("none" turns the window off), then the
// platform's usual browser locations. Empty when none is found.
std::string findBrowser();

std::vector<std::string> browserArguments(const std::string& pageURL, const std::string& profileDir);

class BrowserWindow {
 public:
  // Makes the temporary profile directory and starts the browser; the error text when it
  // could not be started. `onClosed` runs on a background thread when the browser ends.
  static std::expected<std::unique_ptr<BrowserWindow>, std::string> open(const std::string& browser,
                                                                         const std::string& pageURL,
                                                                         std::function<void()> onClosed,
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
