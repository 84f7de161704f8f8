// What the distribution side reads from outside: the catalogue answer of the service and a
// region file's checksum sidecar. No input crashes them; a catalogue that decodes, written
// out as the page gets it, decodes to the same entries; a sidecar never yields an empty hash.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/json_writer.h"
#include "distribution/distribution_region.h"
#include "distribution/sha256_sidecar.h"
#include "fuzz_support.h"

namespace {

bool sameServiceMembers(const vemora::distributionRegion& a, const vemora::distributionRegion& b) {
  return a.RegionCode == b.RegionCode && a.RegionName == b.RegionName && a.Encrypted == b.Encrypted &&
         a.SizeBytes == b.SizeBytes && a.UpdatedAt == b.UpdatedAt && a.SHA256 == b.SHA256 &&
         a.DownloadURL == b.DownloadURL;
}

void checkCatalogue(std::string_view body) {
  auto list = vemora::decodeDistributionRegions(body);
  if (!list) return;
  auto again = vemora::decodeDistributionRegions(vemora::encodeJSON(vemora::distributionRegionsJSON(*list)));
  FUZZ_CHECK(again && again->size() == list->size());
  for (size_t i = 0; i < list->size(); ++i) FUZZ_CHECK(sameServiceMembers((*list)[i], (*again)[i]));
}

// A region file of one byte in a directory of this process; its sidecar gets the input.
const std::string& regionFile() {
  static const vemora::fuzz::ScratchDir dir;
  static const std::string path = [] {
    std::string file = dir.file("gar_77.sqlite");
    std::ofstream(file, std::ios::binary) << "x";
    return file;
  }();
  return path;
}

void checkSidecar(std::string_view text) {
  const std::string& file = regionFile();
  std::ofstream(vemora::sidecarPathFor(file), std::ios::binary | std::ios::trunc) << text;
  // The status a matching sidecar names: one byte, modified at 1 ns past the epoch.
  auto hash = vemora::readOrComputeRegionSHA256(file, vemora::regionFileStatus{1, 1});
  FUZZ_CHECK(hash && !hash->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vemora::fuzz::bytesOf(data, size);
  checkCatalogue(text);
  checkSidecar(text);
  return 0;
}
