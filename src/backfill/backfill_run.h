#pragma once
// One coordinate backfill run: walks the ERP's cities, streets and houses, and for every
// building without coordinates geocodes the house's full address and writes the point (or a
// small square) back. Every list is read whole, page after page (erp_lists.h); one that the
// ERP will not page through is read as far as it goes, with a warning. One house at a time on
// the caller's thread; the cancellation token is looked at before every house, before and
// after every geocoding and between cities and streets. A write, once sent, is waited for, so
// "ok" and "edit_err" count what the ERP answered.

#include <string>
#include <string_view>
#include <vector>

#include "settings/env_settings.h"
#include "backfill/backfill_progress.h"
#include "backfill/backfill_request.h"
#include "core/cancel.h"
#include "core/http_client.h"
#include "core/json_writer.h"
#include "erp/erp_client.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"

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
// Every coordinate write, and every house the geocoder could not place, is recorded in
// `journal` (none for a dry run) under a run of its own (stats.RunID) before it is counted;
// a journal that cannot start the run refuses it (journalUnavailableText), and one that
// fails on the way stops it (stats.ERPError).
// Every lookup goes through `geocoding` (the process's gates and kept answers; none: straight
// to the services); a geocoder that refuses further requests stops the run (stats.ERPError).
std::string execBackfillERP(const CancelToken& cancel, const HttpClient& client, const EnvSettings& settings,
                            const GeocoderConfig& geo, const backfillERPRequest& req, BackfillERPResult& stats,
                            BackfillRegistry& registry, WriteJournal* journal, GeocodeServices* geocoding = nullptr);

// Whether "get_customers_id" finds a customer for the house's "id", or else its "building_id".
bool erpHouseHasCustomersByCustomerAPI(const CancelToken& cancel, const erpIntegrator& erp, const Json& house);

}  // namespace vemora
