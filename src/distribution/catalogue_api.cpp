/*
 * Answers a request for the region list by fetching the enriched catalogue: a failed fetch becomes
 * a 502 with its error text, success a 200.
 */
#include "distribution/catalogue_api.h"

#include "core/json_answer.h"
#include "distribution/distribution_catalogue.h"

namespace vemora {

void handleDistributionRegions(const DistributionService& service, const RegionStore& store, ResponseWriter& w,
                               Request&) {
  auto list = fetchDistributionRegions(service, store);
  if (!list) {
    writeError(w, 502, list.error());
    return;
  }
  writeJSON(w, 200, distributionRegionsJSON(*list));
}

}  // namespace vemora
