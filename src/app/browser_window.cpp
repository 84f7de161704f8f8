#include "app/browser_window.h"

#include "core/platform.h"

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/search_path.hpp>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace vemora {

namespace bp = boost::process;
namespace fs = std::filesystem;

namespace {

bool candidateExists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // A file that exists but cannot be examined still counts as found.
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return fs::exists(st);
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> platformCandidates() {
  std::vector<std::string> found;
#ifdef _WIN32
  const std::pair<const char*, const char*> locations[] = {
      {"LocalAppData", "/Google/Chrome/Application/chrome.exe"},
      {"ProgramFiles", "/Google/Chrome/Application/chrome.exe"},
      {"ProgramFiles(x86)", "/Google/Chrome/Application/chrome.exe"},
      {"LocalAppData", "/Chromium/Application/chrome.exe"},
      {"ProgramFiles", "/Chromium/Application/chrome.exe"},
      {"ProgramFiles(x86)", "/Chromium/Application/chrome.exe"},
      {"ProgramFiles(x86)", "/Microsoft/Edge/Application/msedge.exe"},
  };
  for (const auto& [var, tail] : locations) found.push_back(envText(var) + tail);
#else
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
    auto p = bp::search_path(name);
    if (!p.empty()) found.push_back(p.string());
  }
#endif
  return found;
}

}  // namespace

std::string pageAddress(const std::string& listenAddr) {
  std::string a = listenAddr;
  if (a.starts_with(":")) a = "localhost" + a;
  if (a.substr(0, 4) != "http") a = "http://" + a;
  return a;
}

std::string findBrowser() {
  std::string configured = envText("VEMORA_BROWSER");
  if (configured == "none") return {};
  if (!configured.empty() && candidateExists(configured)) return configured;
  for (const auto& candidate : platformCandidates()) {
    if (candidateExists(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> browserArguments(const std::string& pageURL, const std::string& profileDir) {
  return {"--app=" + pageURL,       "--user-data-dir=" + profileDir, "--no-first-run",
          "--no-default-browser-check", "--disable-sync",             "--disable-extensions",
          "--disable-infobars"};
}

std::string makeProfileDirectory() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / ("vemora-gui-" + std::to_string(rd()));
    if (fs::create_directory(dir, ec) && !ec) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      return dir.string();
    }
  }
  return {};
}

bool windowNeverOpened(const BrowserEnd& end) { return end.exit.failed && end.ranFor < kWindowStartupGrace; }

struct BrowserWindow::Process {
  bp::child child;
  std::atomic<bool> ended{false};
  std::atomic<bool> terminated{false};
  std::thread waiter;
};

std::expected<std::unique_ptr<BrowserWindow>, std::string> BrowserWindow::open(
    const std::string& browser, const std::string& pageURL, std::function<void(const BrowserEnd&)> onEnded,
    std::string& profileDir) {
  profileDir = makeProfileDirectory();
  std::unique_ptr<BrowserWindow> window(new BrowserWindow);
  auto started = std::chrono::steady_clock::now();
  try {
    window->process_ = std::make_unique<Process>();
    window->process_->child = bp::child(browser, bp::args(browserArguments(pageURL, profileDir)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  Process& process = *window->process_;
  process.waiter = std::thread([&process, started, onEnded = std::move(onEnded)] {
    std::error_code ec;
    process.child.wait(ec);
    process.ended = true;
    if (process.terminated) return;
    onEnded({describeProcessExit(process.child.native_exit_code()), std::chrono::steady_clock::now() - started});
  });
  return window;
}

BrowserWindow::~BrowserWindow() {
  if (process_ && process_->waiter.joinable()) process_->waiter.join();
}

void BrowserWindow::terminate() {
  // The waiter thread owns waiting for the child; here the process is only killed.
  if (!process_) return;
  process_->terminated = true;
  if (!process_->ended) killProcess(process_->child.id());
}

}  // namespace vemora
