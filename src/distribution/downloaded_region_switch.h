#pragma once
// Whether a freshly downloaded region file is opened: always when no database is open;
// otherwise only if the configured active region is this code. A file that replaced the open
// one has been reopened already (replaceRegionFile); only a failure of that is logged here.

#include <string>

#include "distribution/region_download.h"

namespace vemora {

void openDownloadedRegionIfDue(const RegionShelf& shelf, const std::string& code, const downloadedRegionFile& stored);

}  // namespace vemora
