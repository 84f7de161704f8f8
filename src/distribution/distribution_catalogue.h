#pragma once
// The service's region catalogue, enriched with what this machine already has: which
// region is open, which are downloaded, and which local files differ from the published.

#include <expected>
#include <string>
#include <vector>

#include "distribution/distribution_client.h"
#include "regions/region_store.h"
#include "distribution/distribution_region.h"

namespace vemora {

// The catalogue in the service's order with the local members filled in.
std::expected<std::vector<distributionRegion>, std::string> fetchDistributionRegions(const DistributionService& service,
                                                                                     const RegionStore& store);

// Sets LocalActive from the open file's region and, for entries with a local file,
// LocalDownloaded and UpdateAvailable (by size when the published size is positive and
// differs, else by hash; never without a published hash). The two are only ever set.
void enrichWithLocalFiles(const RegionStore& store, std::vector<distributionRegion>& list);

}  // namespace vemora
