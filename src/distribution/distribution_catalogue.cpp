#include "distribution/distribution_catalogue.h"

#include "core/log.h"
#include "core/text.h"
#include "distribution/distribution_client.h"
#include "distribution/sha256_hasher.h"
#include "distribution/sha256_sidecar.h"
#include "regions/region_files.h"

namespace vemora {

namespace {

void compareWithLocalFile(const RegionStore& store, distributionRegion& r) {
  std::string local = findLocalRegionFileForList(store, r.RegionCode, r.Encrypted);
  if (local.empty()) return;
  r.LocalDownloaded = true;
  std::string published = normalizeHashText(r.SHA256);
  if (published.empty()) return;  // nothing to compare with, whatever the sizes say
  auto st = statRegionFile(local);
  if (!st) return;
  if (r.SizeBytes > 0 && st->sizeBytes != r.SizeBytes) {
    r.UpdateAvailable = true;  // the size decides; no need to read the file
    return;
  }
  // Only ever set: an update the service itself announced stays announced.
  auto localHash = readOrComputeRegionSHA256(local, *st);
  if (localHash && *localHash != published) r.UpdateAvailable = true;
}

}  // namespace

void enrichWithLocalFiles(const RegionStore& store, std::vector<distributionRegion>& list) {
  std::string active = activeRegionCode(store);
  for (auto& r : list) {
    r.LocalActive = !active.empty() && r.RegionCode == active;
    compareWithLocalFile(store, r);
  }
}

std::expected<std::vector<distributionRegion>, std::string> fetchDistributionRegions(const DistributionService& service,
                                                                                     const RegionStore& store) {
  auto resp = distributionRequest(service, "/api/distribution/regions");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    // The service's own words, cut short and without any key they may echo.
    return std::unexpected("distribution regions http " + std::to_string(resp->status) + ": " +
                           trimSpace(excerptForLog(resp->body, kQuotedErrorBytes).text));
  }
  auto list = decodeDistributionRegions(resp->body);
  if (!list) return list;
  enrichWithLocalFiles(store, *list);
  return list;
}

}  // namespace vemora
