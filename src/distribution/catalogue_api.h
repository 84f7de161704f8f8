#pragma once
// GET /api/distribution/regions: the enriched catalogue for the page's Regions tab.

#include "app/app.h"
#include "core/http_server.h"

namespace vemora {

void handleDistributionRegions(App& app, ResponseWriter& w, Request& r);

}  // namespace vemora
