/*
 * Answers the two download requests of the page. A download goes through in stages: the code is
 * read from the body and looked up in a freshly fetched catalogue, the file is received under that
 * region's lock, and the database may then be switched to it. A stage that fails answers with its
 * own status and ends the request, except the switch, whose failure still gives 200. The progress
 * request reads a snapshot of the registry that running downloads publish to.
 */
#include "distribution/download_api.h"

#include <optional>

#include "core/json_answer.h"
#include "core/text.h"
#include "distribution/distribution_catalogue.h"
#include "distribution/downloaded_region_switch.h"
#include "regions/region_files.h"

namespace vemora {

namespace {

// The result points into `list`, so the catalogue must outlive its use. The match is exact, and
// the first of two equal codes wins.
const distributionRegion* findEntry(const std::vector<distributionRegion>& list, const std::string& code) {
  for (const auto& e : list) {
    if (e.RegionCode == code) return &e;
  }
  return nullptr;
}

bool hasSeparator(std::string_view code) { return code.find_first_of("/\\") != std::string_view::npos; }

}  // namespace

void handleDistributionDownload(const DistributionService& service, const RegionShelf& shelf, RegionDownloadLocks& locks, DownloadProgressRegistry& progress,
                                ResponseWriter& w, Request& r) {
  auto raw = decodeTextMember(r.body, "region_code");
  if (!raw) return writeError(w, 400, "invalid json");
  std::string code = trimSpace(*raw);
  if (code.empty()) return writeError(w, 400, "region_code is required");

  auto catalogue = fetchDistributionRegions(service, shelf.store);
  if (!catalogue) return writeError(w, 502, catalogue.error());
  const distributionRegion* entry = findEntry(*catalogue, code);
  // A code with a slash gets 404 even if the catalogue lists it; the digits check below would
  // answer 400.
  if (!entry || hasSeparator(code)) return writeError(w, 404, "region not available for this key");
  // The code becomes a file name; the service offering an odd one must not change that.
  if (!isRegionCodeText(code)) return writeError(w, 400, "region_code must be decimal digits: " + code);

  // The lock and the progress entry live as long as this lambda runs, so both are gone before the
  // switch and the answer. A second request for the same code waits at the lock and is not listed
  // until it gets it.
  auto stored = [&] {
    auto held = locks.lock(code);
    auto listed = progress.enter(code);
    downloadWatch watch{&r.cancel, [&](long long received, long long total) { listed.publish(received, total); }};
    return downloadRegionFile(shelf, service, *entry, watch);
  }();
  if (!stored) return writeError(w, stored.error().status, stored.error().message);
  openDownloadedRegionIfDue(shelf, code, *stored);
  // The active region is asked for after the switch, so "local_active" tells how that turned out.
  writeJSON(w, 200,
            Json{{"local_active", activeRegionCode(shelf.store) == code},
                 {"path", stored->path},
                 {"region_code", code},
                 {"sha256", stored->sha256},
                 {"status", "ok"}});
}

void handleDownloadProgress(const DownloadProgressRegistry& progress, ResponseWriter& w, Request&) {
  writeJSON(w, 200, downloadProgressJSON(progress.snapshot(), std::chrono::steady_clock::now()));
}

}  // namespace vemora
