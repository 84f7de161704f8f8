#pragma once
// One coordinate backfill run: walks the ERP's cities, streets and houses, and for every
// building without coordinates geocodes the house's full address and writes the point (or a
// small square) back. One house at a time on the caller's thread; the cancellation token is
// looked at before every house, after every geocoding and between cities and streets.

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "backfill/backfill_progress.h"
#include "backfill/backfill_request.h"
#include "core/cancel.h"
#include "core/http_client.h"
#include "core/json_writer.h"
#include "erp/erp_client.h"

namespace vemora {

inline constexpr std::string_view kBackfillCancelledText = "context canceled";
inline constexpr long long kDefaultBackfillLimit = 1000;
// The start of the answer when a run of the same scope is in progress (HTTP 409).
inline constexpr std::string_view kBackfillBusyText = "Заполнение координат для этих же города и улицы уже идёт";

// Runs the backfill of `req` (trimmed, as decodeBackfillRequest gives it) with copies of the
// settings and the geocoder configuration taken when the request arrived. Returns "" on
// success, else the reason: missing ERP credentials, the geocoder's readiness message,
// kBackfillCancelledText, kBackfillBusyText and the running run's number, or the ERP's failure
// that ended the run (also in stats.ERPError). `stats` is filled whenever the walk started,
// cancellation included.
// The run is listed in `registry` from the start of its walk until it returns.
std::string execBackfillERP(const CancelToken& cancel, const HttpClient& client, const envSettings& settings,
                            const geocoderConfig& geo, const backfillERPRequest& req, BackfillERPResult& stats,
                            BackfillRegistry& registry);

// The houses of street `streetID`: "get_house" by street (with the city when known), and when
// city and street name are known also by name within the city; each list keeps only the
// houses attached to the street, and the second is merged after the first without repeats.
std::vector<Json> backfillFetchHousesStreet(const CancelToken& cancel, const erpIntegrator& erp,
                                            const erpParams& base, const std::string& cityID,
                                            const std::string& streetID, const std::string& streetName);

// Whether "get_customers_id" finds a customer for the house's "id", or else its "building_id".
bool erpHouseHasCustomersByCustomerAPI(const CancelToken& cancel, const erpIntegrator& erp, const Json& house);

}  // namespace vemora
