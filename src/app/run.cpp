#include "app/run.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/browser_window.h"
#include "app/lifecycle.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

// The two events the main task waits for: the server's end (with its reason) and the
// window's closing.
class Events {
 public:
  void serverEnded(ServeEnd reason) {
    std::lock_guard lock(mu_);
    serverEnd_ = std::move(reason);
    cv_.notify_all();
  }
  void windowClosed() {
    std::lock_guard lock(mu_);
    windowClosed_ = true;
    cv_.notify_all();
  }
  // Blocks until either happened; true when the window closed first.
  bool waitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serverEnd_ || windowClosed_; });
    return !serverEnd_;
  }
  ServeEnd takeServerEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serverEnd_.has_value(); });
    return *serverEnd_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ServeEnd> serverEnd_;
  bool windowClosed_ = false;
};

// The window is not there: the server goes on in the background at the page address.
void logServingWithoutWindow(const std::string& reason, const std::string& page) {
  logf("Не удалось запустить браузер: {} (сервер работает в фоне)", reason);
  logf("Откройте в браузере: {}", page);
}

}  // namespace

int runUntilDone(App& app, const runtimeValues& values) {
  Events events;
  std::thread([&app, &events] { events.serverEnded(app.httpSrv->listenAndServe()); }).detach();

  std::string page = pageAddress(values.listenAddr);
  std::unique_ptr<BrowserWindow> window;
  std::string profileDir;
  std::string browser = findBrowser();
  if (browser.empty()) {
    logLine("Браузер не найден, сервер работает в фоне");
  } else {
    auto onEnded = [&events, page](const BrowserEnd& end) {
      if (windowNeverOpened(end)) {
        logServingWithoutWindow(end.exit.text, page);
      } else {
        events.windowClosed();
      }
    };
    auto opened = BrowserWindow::open(browser, page, onEnded, profileDir);
    if (opened) {
      window = std::move(*opened);
    } else {
      logServingWithoutWindow(opened.error(), page);
    }
  }

  ServeEnd end;
  if (events.waitFirst()) {
    logLine("GUI закрыт, останавливаем сервер...");
    (void)app.httpSrv->shutdown(std::nullopt);
    end = events.takeServerEnd();
  } else {
    end = events.takeServerEnd();
    if (window) window->terminate();
  }
  window.reset();  // joins the thread that waited for the browser

  if (!profileDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(utf8Path(profileDir), ec);
  }
  closeDatabase(app);

  if (!end.closed) {
    logf("http: {}", end.error);
    return 1;
  }
  if (app.restartAfterSave) {
    if (auto spawned = spawnReplacementProcess(app.commandLine); !spawned) {
      logf("restart: не удалось перезапустить процесс: {}", spawned.error());
      return 1;
    }
  }
  return 0;
}

}  // namespace vemora
