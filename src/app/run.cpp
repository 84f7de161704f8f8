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
    auto opened = BrowserWindow::open(browser, page, [&events] { events.windowClosed(); }, profileDir);
    if (opened) {
      window = std::move(*opened);
    } else {
      logf("Не удалось запустить браузер: {} (сервер работает в фоне)", opened.error());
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
    std::filesystem::remove_all(profileDir, ec);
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
