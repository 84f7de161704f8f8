#pragma once
// POST /api/distribution/download: fetch one region of the catalogue, verify and store it,
// and open it when the switching rules call for it.

#include "app/app.h"
#include "core/http_server.h"
#include "distribution/region_download.h"

namespace vemora {

void handleDistributionDownload(App& app, RegionDownloadLocks& locks, ResponseWriter& w, Request& r);

}  // namespace vemora
