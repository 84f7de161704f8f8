/*
 * Pushes a single house as a journal run of its own. The house is read from the region database
 * and given its type words; then the run is started, the house is geocoded if asked and sent to
 * the ERP, its result is recorded and the run is ended. The run starts only once the house is
 * found, so a request that names no known house leaves no run behind.
 */
#include "erp/push_one_run.h"

#include <vector>

#include "erp/erp_rows.h"
#include "erp/push_journal.h"
#include "geocode/geocode_dispatch.h"

namespace vemora {
namespace {

using Kind = PushRefusal::Kind;

PushRefusal databaseRefusal(const std::string& error) { return PushRefusal{Kind::Database, "Database error: " + error}; }

// Keeps two failures apart: a step that fails is a database error, while a step without a row
// means that no house matched.
std::expected<erpRow, PushRefusal> firstRow(Statement& stmt) {
  auto more = stmt.step();
  if (!more) return std::unexpected(databaseRefusal(more.error()));
  if (!*more) return std::unexpected(PushRefusal{Kind::NotFound, "Address not found"});
  auto row = scanERPRow(stmt);
  if (!row) return std::unexpected(databaseRefusal(row.error()));
  return *row;
}

// `binds` holds one value for each "?" of `sql`, in the same order, so the two must be changed
// together.
struct houseQuery {
  std::string sql;
  std::vector<std::string> binds;
};

std::expected<houseQuery, PushRefusal> houseQueryOf(const PushAddressRequest& req) {
  if (req.RegionCode.empty()) return std::unexpected(PushRefusal{Kind::BadRequest, "region_code is required"});
  houseQuery q{std::string("SELECT ") + kERPColumns + ", " + kERPPlaceColumns +
                   " FROM gar_data_erp WHERE region_code = ?",
               {req.RegionCode}};
  // The first key given wins: the GUID, then the object id, then the street with its house number.
  // The weaker keys are ignored, not checked against the stronger one.
  if (!req.HouseObjectGUID.empty()) {
    q.sql += " AND house_object_guid = ?";
    q.binds.push_back(req.HouseObjectGUID);
  } else if (!req.HouseObjectID.empty()) {
    q.sql += " AND house_object_id = ?";
    q.binds.push_back(req.HouseObjectID);
  } else if (!req.StreetObjectID.empty() && !req.HouseNum.empty()) {
    // The settlement id is optional: when empty, the first test holds for every row, which is why
    // it is bound twice. COALESCE lets house 12 with NULL additions match a request whose
    // additions are empty.
    q.sql += " AND (? = '' OR city_object_id = ?) AND street_object_id = ? AND housenum = ?"
             " AND COALESCE(house_add_num_1, '') = ? AND COALESCE(house_add_num_2, '') = ?";
    q.binds.insert(q.binds.end(), {req.CityObjectID, req.CityObjectID, req.StreetObjectID, req.HouseNum,
                                   req.HouseAddNum1, req.HouseAddNum2});
  } else {
    return std::unexpected(PushRefusal{
        Kind::BadRequest, "specify house_object_guid, house_object_id, or street_object_id with housenum"});
  }
  q.sql += " LIMIT 1";
  return q;
}

// "Added" and "exists" statuses pass through unchanged, because encodePushOne compares the kind
// with the same constants.
std::string resultKind(const std::string& status) {
  if (status == kStatusAdded || status == kStatusExists) return status;
  if (status.starts_with("Skipped")) return "skipped";
  return "error";
}

}  // namespace

std::expected<erpRow, PushRefusal> readOneHouse(const PushServices& services, const CancelToken* cancel,
                                               const PushAddressRequest& req) {
  // Built before a connection is taken, so an incomplete request never waits for the database.
  auto query = houseQueryOf(req);
  if (!query) return std::unexpected(query.error());
  auto lease = services.db.acquire(cancel);
  if (!lease) return std::unexpected(databaseRefusal(lease.error()));
  auto stmt = (*lease)->prepare(query->sql);
  if (!stmt) return std::unexpected(databaseRefusal(stmt.error()));
  // SQLite numbers its parameters from 1, hence i + 1.
  for (size_t i = 0; i < query->binds.size(); ++i) stmt->bindText(static_cast<int>(i + 1), query->binds[i]);
  auto row = firstRow(*stmt);
  if (!row) return row;
  // Reads through the connection already held instead of asking for a second one.
  auto known = services.types.of(**lease, services.dbGeneration);
  if (!known) return std::unexpected(databaseRefusal(known.error()));
  // annotate takes a vector, so the one row is wrapped in one and taken out again.
  std::vector<erpRow> rows{std::move(*row)};
  if (*known) (*known)->annotate(rows);
  return std::move(rows.front());
}

std::expected<PushOneResult, PushRefusal> runPushOne(const PushServices& services, const CancelToken& cancel,
                                                     const PushAddressRequest& req) {
  // Checked first, so that a geocoder that is not ready refuses the push before the database is
  // read or a run is started.
  if (req.Options.withCoordinates) {
    if (auto ready = coordinatesGeocoderReady(services.geocoder.config); !ready.ready) {
      return std::unexpected(PushRefusal{Kind::Unavailable, ready.message});
    }
  }
  auto row = readOneHouse(services, &cancel, req);
  if (!row) return std::unexpected(row.error());
  // Settlement and street come from the row found, so a house asked for by its GUID alone still
  // gets them in the run's record.
  pushSelection place{req.RegionCode, row->CityObjectID, row->StreetObjectID};
  auto runID = services.journal.startRun(
      pushRunRecord(runKind::pushOne, req.ERPURL, place, services.regionFile, *row, req.Options));
  if (!runID) return std::unexpected(PushRefusal{Kind::Unavailable, journalUnavailableText(runID.error())});
  WriteJournal::Hold hold(services.journal, *runID);
  erpIntegrator erp(req.ERPURL, req.ERPKey, services.client);
  // `stop` looks at the token by reference, so a cancel that arrives during the lookup is seen as
  // well.
  geocodeRun geocoding(services.geocoder.services.get(), {.useCache = !req.Options.ignoreSavedCoordinates,
                                                          .stop = [&cancel] { return cancel.cancelled(); },
                                                          .waiting = {}});
  // A house whose lookup the geocoder refused is not written without its coordinates.
  erp.stopSendingWhen([&geocoding] { return geocoding.stopCause().has_value(); });
  rowResult result = processOneRow(runRowGeocoder(services.geocoder, geocoding), erp, req.Options, *row);
  pushRunRecorder recorder(services.journal, *runID);
  // `failure` has a value whenever `record` gives false, so it can be dereferenced here. Unlike
  // the refusals above, this one comes after the attempt to write the house.
  if (!recorder.record(*row, result)) {
    (void)services.journal.endRun(*runID, runState::error, *recorder.failure());
    return std::unexpected(PushRefusal{Kind::Unavailable, *recorder.failure()});
  }
  std::string kind = resultKind(result.status);
  // A skipped house is no failure: its run ends as done, with an empty error text.
  bool failed = kind == "error";
  (void)services.journal.endRun(*runID, failed ? runState::error : runState::done, failed ? result.status : "");
  // `result` is moved from here, so its status had to be read for the kind and the run's end
  // before.
  PushOneResult done{.runID = *runID, .row = std::move(result), .kind = std::move(kind), .houseGUID = row->HouseGUID};
  // Left unset for a push without coordinates, so that the answer has no "from_cache" at all.
  if (req.Options.withCoordinates) done.fromCache = geocoding.fromCache();
  done.geocoderError = geocoding.stopCause();
  return done;
}

}  // namespace vemora
