#pragma once
// The route table: the one place that knows every subsystem's handlers.

#include <string_view>

#include "app/app.h"
#include "app/router.h"

namespace vemora {

void registerRoutes(App& app, Router& router, std::string_view indexPage);

}  // namespace vemora
