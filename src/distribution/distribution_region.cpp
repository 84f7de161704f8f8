/*
 * Turns the service's catalogue body into region records, and records back into the JSON the page
 * gets. Decoding is all or nothing: the body must parse and be an array, then the entries go
 * through decodeEntry in turn, and the first bad one discards the whole list. Writing runs the
 * other way, the list writer calling the one-entry writer. No state is kept between calls.
 */
#include "distribution/distribution_region.h"

#include "core/json_read.h"
#include "distribution/json_members.h"

namespace vemora {

namespace {

// A null entry passes and keeps its defaults, so it still holds its place in the list.
std::expected<void, std::string> decodeEntry(const Json& v, distributionRegion& r) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(std::string("not an object but ") + v.type_name());
  // The ten members are read before any result is looked at; with several bad ones, the first in
  // this order is reported.
  std::expected<void, std::string> results[] = {
      readMember(v, "region_code", r.RegionCode),     readMember(v, "region_name", r.RegionName),
      readMember(v, "encrypted", r.Encrypted),        readMember(v, "size_bytes", r.SizeBytes),
      readMember(v, "updated_at", r.UpdatedAt),       readMember(v, "sha256", r.SHA256),
      readMember(v, "download_url", r.DownloadURL),   readMember(v, "local_active", r.LocalActive),
      readMember(v, "local_downloaded", r.LocalDownloaded), readMember(v, "update_available", r.UpdateAvailable),
  };
  for (auto& res : results) {
    if (!res) return res;
  }
  return {};
}

}  // namespace

std::expected<std::vector<distributionRegion>, std::string> decodeDistributionRegions(std::string_view body) {
  auto parsed = readJSON(body);
  if (!parsed) return std::unexpected("distribution regions: the answer is not valid JSON");
  if (!parsed->is_array()) {
    return std::unexpected(std::string("distribution regions: expected a JSON array, got ") + parsed->type_name());
  }
  // Sized up front, so entry i of the array fills slot i, the index an error message names,
  // counted from 0.
  std::vector<distributionRegion> list(parsed->size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto ok = decodeEntry((*parsed)[i], list[i]); !ok) {
      return std::unexpected("distribution regions: entry " + std::to_string(i) + ": " + ok.error());
    }
  }
  return list;
}

OrderedJson distributionRegionJSON(const distributionRegion& r) {
  OrderedJson out = {{"region_code", r.RegionCode}, {"region_name", r.RegionName},
                     {"encrypted", r.Encrypted},    {"size_bytes", r.SizeBytes},
                     {"updated_at", r.UpdatedAt},   {"sha256", r.SHA256},
                     {"download_url", r.DownloadURL}};
  // Leaving out a false flag loses nothing on reading back, since an absent member decodes as
  // false.
  if (r.LocalActive) out["local_active"] = true;
  if (r.LocalDownloaded) out["local_downloaded"] = true;
  if (r.UpdateAvailable) out["update_available"] = true;
  return out;
}

OrderedJson distributionRegionsJSON(const std::vector<distributionRegion>& list) {
  // Made an array explicitly, so an empty list is written as [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const auto& r : list) out.push_back(distributionRegionJSON(r));
  return out;
}

}  // namespace vemora
