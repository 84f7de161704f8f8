#pragma once
// The body of POST /api/admin/backfill_erp_coords and the counters of one backfill run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace vemora {

inline constexpr std::string_view kDefaultCountryPrefix = "Россия";
// The longest pause after a house a request may ask for: a longer one would keep a run, and
// its thread, alive long after anyone waits for it.
inline constexpr long long kMaxBackfillSleepMs = 60000;

struct backfillERPRequest {
  std::string ERPURL;
  std::string ERPKey;
  std::string CityID;
  std::string StreetID;
  long long Limit = 0;    // below 1: 1000
  bool DryRun = false;
  bool WithPolygon = false;
  bool WithSubscribersOnly = false;
  long long SleepMs = 0;  // negative: the provider's pause after a house
  std::string GeocodeCountryPrefix;
  // "ignore_saved_coordinates": ask the geocoder again for every house, not the kept answers.
  bool IgnoreSavedCoordinates = false;
};

// Members it does not hold are ignored; nullopt when the body is not a JSON object or a
// member has the wrong type. The texts come back trimmed, a blank prefix as "Россия".
std::optional<backfillERPRequest> decodeBackfillRequest(std::string_view body);

// Why a decoded request cannot run ("" when it can): a "sleep_ms" above kMaxBackfillSleepMs.
std::string backfillRequestProblem(const backfillERPRequest& req);

struct BackfillERPResult {
  long long HousesFromERP = 0;
  long long OK = 0;
  long long SkipHasCoord = 0;
  long long SkipNoSubscribers = 0;
  long long SkipNoAddr = 0;
  long long GeoErr = 0;
  long long GeoApprox = 0;  // the geocoder found only a street, a settlement ...: nothing written
  long long EditErr = 0;
  long long Dedup = 0;
  long long FromCache = 0;  // houses whose answer came from the kept answers, not the geocoder
  bool DryRun = false;
  std::vector<std::string> Warnings;  // truncation warnings, in the order they arose
  // Why the ERP or a geocoder ended the run early (a refused key, no answers, a rate limit or
  // a spent quota); not a counter.
  std::string ERPError;
  long long RunID = 0;   // the run in the journal of writes; 0 for a dry run
};

// The counters in their declared order; "warnings" only when there are any.
OrderedJson backfillResultJSON(const BackfillERPResult& r);

}  // namespace vemora
