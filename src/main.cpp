// vemora: the address service. Picks the encryption mode or the normal start.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/router.h"
#include "app/routes.h"
#include "app/run.h"
#include "app/startup.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/platform.h"
#include "regions/encrypt_mode.h"

std::string_view vemora_index_page();

int main(int argc, char** argv) {
  using namespace vemora;
  prepareStandardStreams();
  std::vector<std::string> commandLine = programArguments(argc, argv);
  // The mode is picked before the page check and startApp, so an encryption run needs neither.
  // begin() + 1 steps over the program name, so the vector must hold at least that one element.
  if (auto encrypt = parseEncryptMode({commandLine.begin() + 1, commandLine.end()})) {
    return runEncryptMode(*encrypt);
  }

  std::string_view page = vemora_index_page();
  if (page.empty()) {
    logLine("embedded static/index.html: the embedded page is empty");
    return 1;
  }

  runtimeValues values;
  auto app = startApp(commandLine, values);
  // The keys are registered for masking before the server is built, ahead of any line logged while
  // a request is served.
  for (const std::string& key : {app->settings.env.ERPKey, app->settings.env.YandexGeocoderAPIKey,
                                 app->geocoder.config.yandexAPIKey, app->distribution.apiKey,
                                 app->regions.regionKey}) {
    maskInLogs(key);
  }
  Router router(app->origins);
  registerRoutes(*app, router, page);
  ServerOptions options;
  options.sendStallLimit = values.sendStallLimit;
  std::string listenHost, listenPort;
  if (splitHostPort(values.listenAddr, listenHost, listenPort)) {
    app->httpClient->refuseOwnPort(std::atoi(listenPort.c_str()));
  }
  // The handler holds the router by reference, which stays valid on the server's threads because
  // main leaves through _Exit and destroys no locals.
  HttpServer server(values.listenAddr, [&router](ResponseWriter& w, Request& r) { router.serve(w, r); }, options);
  app->httpSrv = &server;
  logf("vemora address server started, listening on {}", values.listenAddr);
  int status = runUntilDone(*app, values);
  // _Exit does not flush stdio buffers, so all output streams are flushed first.
  std::fflush(nullptr);
  // Requests still running are cut off here, as the server's own threads are not joined.
  std::_Exit(status);
}
