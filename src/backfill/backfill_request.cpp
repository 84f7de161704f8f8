/*
 * Converts between JSON and the plain structs of a backfill: the request body on the way in, the
 * counters on the way out. Decoding rejects wrong types, while the separate problem check judges
 * values, so the handler can give each its own message.
 */
#include "backfill/backfill_request.h"

#include "core/text.h"
#include "erp/request_body.h"

namespace vemora {

std::optional<backfillERPRequest> decodeBackfillRequest(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  backfillERPRequest req;
  // Each name is paired with the field it fills, so a new text member needs only a row here.
  std::pair<const char*, std::string*> texts[] = {
      {"erp_url", &req.ERPURL},
      {"erp_key", &req.ERPKey},
      {"city_id", &req.CityID},
      {"street_id", &req.StreetID},
      {"geocode_country_prefix", &req.GeocodeCountryPrefix},
  };
  if (!takeTrimmedTexts(*object, texts)) return std::nullopt;
  if (!takeInt(*object, "limit", req.Limit) || !takeBool(*object, "dry_run", req.DryRun) ||
      !takeBool(*object, "with_polygon", req.WithPolygon) ||
      !takeBool(*object, "with_subscribers_only", req.WithSubscribersOnly) ||
      !takeInt(*object, "sleep_ms", req.SleepMs) ||
      !takeBool(*object, "ignore_saved_coordinates", req.IgnoreSavedCoordinates)) {
    return std::nullopt;
  }
  // Runs after the trimming, so a prefix of spaces gets the default just as a missing one does.
  if (req.GeocodeCountryPrefix.empty()) req.GeocodeCountryPrefix = kDefaultCountryPrefix;
  return req;
}

std::string backfillRequestProblem(const backfillERPRequest& req) {
  // Only the upper bound is refused: 60000 passes, 60001 does not, and a negative value passes
  // because it selects the provider's pause.
  if (req.SleepMs > kMaxBackfillSleepMs) return "sleep_ms must be at most " + std::to_string(kMaxBackfillSleepMs);
  return "";
}

OrderedJson backfillResultJSON(const BackfillERPResult& r) {
  OrderedJson out{{"houses_from_erp", r.HousesFromERP},
                  {"ok", r.OK},
                  {"skip_has_coord", r.SkipHasCoord},
                  {"skip_no_subscribers", r.SkipNoSubscribers},
                  {"skip_no_addr", r.SkipNoAddr},
                  {"geo_err", r.GeoErr},
                  {"geo_approx", r.GeoApprox},
                  {"edit_err", r.EditErr},
                  {"dedup", r.Dedup},
                  {"from_cache", r.FromCache},
                  {"dry_run", r.DryRun}};
  // The failure cause and the run id are left out here too; the handler puts them beside the
  // stats.
  if (!r.Warnings.empty()) out["warnings"] = r.Warnings;
  return out;
}

}  // namespace vemora
