#pragma once
// One entry of the distribution service's region catalogue, as read from the service and
// as written to the page: seven members from the service, three filled in locally.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace vemora {

struct distributionRegion {
  std::string RegionCode;
  std::string RegionName;
  bool Encrypted = false;
  long long SizeBytes = 0;  // 0 when the service does not give it
  std::string UpdatedAt;    // passed through unread
  std::string SHA256;       // hex, any case; may be empty
  std::string DownloadURL;  // passed through unread
  bool LocalActive = false;
  bool LocalDownloaded = false;
  bool UpdateAvailable = false;
};

// The catalogue body: one JSON array of entry objects. Missing members stay zero, unknown
// ones are ignored; anything else (not an array, an entry that is not an object, a member
// of the wrong type) is an error saying where.
std::expected<std::vector<distributionRegion>, std::string> decodeDistributionRegions(std::string_view body);

// Members in declared order; the three local booleans are left out when false.
OrderedJson distributionRegionJSON(const distributionRegion& r);
OrderedJson distributionRegionsJSON(const std::vector<distributionRegion>& list);

}  // namespace vemora
