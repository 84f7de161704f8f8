#pragma once
// POST /api/database/activate: switch to a local region file and remember it.

#include "app/app.h"
#include "core/http_server.h"

namespace vemora {

void handleDatabaseActivate(App& app, ResponseWriter& w, Request& r);

}  // namespace vemora
