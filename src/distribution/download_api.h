#pragma once
// POST /api/distribution/download: fetch one region of the catalogue, verify and store it,
// and open it when the switching rules call for it; a client that goes away ends the transfer.
// GET /api/distribution/download_progress: the downloads in progress.

#include "core/http_server.h"
#include "distribution/download_progress.h"
#include "distribution/region_download.h"

namespace vemora {

void handleDistributionDownload(const DistributionService& service, const RegionShelf& shelf, RegionDownloadLocks& locks, DownloadProgressRegistry& progress,
                                ResponseWriter& w, Request& r);
void handleDownloadProgress(const DownloadProgressRegistry& progress, ResponseWriter& w, Request& r);

}  // namespace vemora
