/*
 * Finds a browser, starts it as an application window on a given page with a fresh profile
 * directory, and reports its end. A waiter thread blocks on the child process and hands the exit
 * and running time to the caller's callback, unless the window was terminated first. Two atomic
 * flags shared with that thread coordinate the kill and the callback.
 */
#include "app/browser_window.h"

#include <atomic>
#include <random>
#include <thread>

#include "core/child_process.h"
#include "core/platform.h"
#include "core/utf8_path.h"

namespace vemora {

namespace fs = std::filesystem;

namespace {

bool candidateExists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // A file that exists but cannot be examined still counts as found.
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return fs::exists(st);
}

}  // namespace

std::string pageAddress(const std::string& listenAddr) {
  std::string a = listenAddr;
  if (a.starts_with(":")) a = "localhost" + a;
  if (a.substr(0, 4) != "http") a = "http://" + a;
  return a;
}

bool windowWanted() { return environmentValue("VEMORA_BROWSER").value_or("") != "none"; }

std::string findBrowser() {
  if (!windowWanted()) return {};
  std::string configured = environmentValue("VEMORA_BROWSER").value_or("");
  if (!configured.empty() && candidateExists(utf8Path(configured))) return configured;
  for (const auto& candidate : browserCandidates()) {
    if (candidateExists(candidate)) return utf8Text(candidate);
  }
  return {};
}

// With a profile of its own the browser does not hand the page to an instance already running and
// exit, so the life of the process follows the window.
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
    // False without an error means the name is already taken; the next attempt draws another
    // number.
    if (fs::create_directory(dir, ec) && !ec) {
      fs::permissions(dir, fs::perms::owner_all, ec);
      return utf8Text(dir);
    }
  }
  return {};
}

// A failure after 3 s counts as never opened; a failure at exactly 10 s, or a clean exit after 1
// s, does not.
bool windowNeverOpened(const BrowserEnd& end) { return end.exit.failed && end.ranFor < kWindowStartupGrace; }

// Kept on the heap so that the waiter's reference to it stays valid for as long as the thread
// runs.
struct BrowserWindow::Process {
  explicit Process(ChildProcess c) : child(std::move(c)) {}
  ChildProcess child;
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
  auto child = ChildProcess::start(utf8Path(browser), browserArguments(pageURL, profileDir));
  if (!child) return std::unexpected(child.error());
  window->process_ = std::make_unique<Process>(std::move(*child));
  Process& process = *window->process_;
  process.waiter = std::thread([&process, started, onEnded = std::move(onEnded)] {
    ProcessExit exit = process.child.wait();
    process.ended = true;
    if (process.terminated) return;
    onEnded({std::move(exit), std::chrono::steady_clock::now() - started});
  });
  return window;
}

// Blocks until the browser has ended and the callback has returned, so it must not run inside
// onEnded, where the thread would join itself.
BrowserWindow::~BrowserWindow() {
  if (process_ && process_->waiter.joinable()) process_->waiter.join();
}

void BrowserWindow::terminate() {
  // The waiter thread owns waiting for the child; here the process is only killed.
  if (!process_) return;
  // Set before the kill, so that the waiter sees it once wait() returns and skips onEnded.
  process_->terminated = true;
  if (!process_->ended) process_->child.kill();
}

}  // namespace vemora
