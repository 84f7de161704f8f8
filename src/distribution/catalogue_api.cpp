#include "distribution/catalogue_api.h"

#include "core/json_answer.h"
#include "distribution/distribution_catalogue.h"

namespace vemora {

void handleDistributionRegions(App& app, ResponseWriter& w, Request&) {
  auto list = fetchDistributionRegions(app);
  if (!list) {
    writeError(w, 502, list.error());
    return;
  }
  writeJSON(w, 200, distributionRegionsJSON(*list));
}

}  // namespace vemora
