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
#include "core/stop_request.h"
#include "core/utf8_path.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

// What ends a run first.
enum class Ending { serverEnded, windowClosed, stopRequested };

// The events the main task waits for: the server's end (with its reason), the window's
// closing, and a request to stop from the user or the system.
class Events {
 public:
  void serverEnded(ServeEnd reason) {
    std::lock_guard lock(mu_);
    serverEnd_ = std::move(reason);
    cv_.notify_all();
  }
  void windowClosed() { raise(Ending::windowClosed); }
  void stopRequested() { raise(Ending::stopRequested); }
  // Blocks until one of them happened and says which came first.
  Ending waitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serverEnd_ || first_; });
    return first_ ? *first_ : Ending::serverEnded;
  }
  ServeEnd takeServerEnd() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return serverEnd_.has_value(); });
    return *serverEnd_;
  }

 private:
  void raise(Ending ending) {
    std::lock_guard lock(mu_);
    if (!first_ && !serverEnd_) first_ = ending;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ServeEnd> serverEnd_;
  std::optional<Ending> first_;  // the window or a stop request, when it came before the server's end
};

// The window is not there: the server goes on in the background at the page address.
void logServingWithoutWindow(const std::string& reason, const std::string& page) {
  logf("Не удалось запустить браузер: {} (сервер работает в фоне)", reason);
  logf("Откройте в браузере: {}", page);
}

// Ends the server and with it the run; a stop request also cancels the requests still
// running, since the system may end the process a few seconds later.
ServeEnd stopServer(App& app, Events& events, Ending first) {
  if (first == Ending::windowClosed) logLine("GUI закрыт, останавливаем сервер...");
  if (first == Ending::stopRequested) {
    logLine("Получен запрос на остановку, останавливаем сервер...");
    app.httpSrv->cancelRunningRequests();
  }
  if (first != Ending::serverEnded) (void)app.httpSrv->shutdown(std::nullopt);
  return events.takeServerEnd();
}

}  // namespace

int runUntilDone(App& app, const runtimeValues& values) {
  // Shared with the stop-request thread, which may outlive this call.
  auto events = std::make_shared<Events>();
  watchStopRequests([events] { events->stopRequested(); });
  std::thread([&app, events] { events->serverEnded(app.httpSrv->listenAndServe()); }).detach();

  std::string page = pageAddress(values.listenAddr);
  std::unique_ptr<BrowserWindow> window;
  std::string profileDir;
  std::string browser = findBrowser();
  if (browser.empty()) {
    // VEMORA_BROWSER=none asks for no window: there is nothing to report.
    if (windowWanted()) logLine("Браузер не найден, сервер работает в фоне");
  } else {
    auto onEnded = [events, page](const BrowserEnd& end) {
      if (windowNeverOpened(end)) {
        logServingWithoutWindow(end.exit.text, page);
      } else {
        events->windowClosed();
      }
    };
    auto opened = BrowserWindow::open(browser, page, onEnded, profileDir);
    if (opened) {
      window = std::move(*opened);
    } else {
      logServingWithoutWindow(opened.error(), page);
    }
  }

  Ending first = events->waitFirst();
  ServeEnd end = stopServer(app, *events, first);
  if (window && first != Ending::windowClosed) window->terminate();
  window.reset();  // joins the thread that waited for the browser

  if (!profileDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(utf8Path(profileDir), ec);
  }
  closeDatabase(app.regions);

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
