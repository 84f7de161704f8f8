#pragma once
// GET /api/distribution/regions: the enriched catalogue for the page's Regions tab.

#include "core/http_server.h"
#include "distribution/distribution_client.h"
#include "regions/region_store.h"

namespace vemora {

void handleDistributionRegions(const DistributionService& service, const RegionStore& store, ResponseWriter& w,
                               Request& r);

}  // namespace vemora
