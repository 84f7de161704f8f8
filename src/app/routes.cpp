#include "app/routes.h"

#include "regions/activation_api.h"
#include "settings/settings_api.h"

namespace vemora {

namespace {

using AppHandler = void (*)(App&, ResponseWriter&, Request&);

Handler bind(App& app, AppHandler h) {
  return [&app, h](ResponseWriter& w, Request& r) { h(app, w, r); };
}

}  // namespace

void registerRoutes(App& app, Router& router, std::string_view indexPage) {
  router.add("GET", "/", [indexPage](ResponseWriter& w, Request&) {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(indexPage);
  });
  router.add("POST", "/api/database/activate", bind(app, handleDatabaseActivate));
  router.add("GET", "/api/settings", bind(app, handleGetSettings));
  router.add("POST", "/api/settings", bind(app, handleSaveSettings));
}

}  // namespace vemora
