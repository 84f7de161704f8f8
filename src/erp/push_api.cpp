#include "erp/push_api.h"

#include <algorithm>
#include <shared_mutex>

#include "core/json_answer.h"
#include "core/text.h"
#include "erp/cancel_flags.h"
#include "erp/erp_rows.h"
#include "erp/push_page.h"
#include "erp/request_body.h"
#include "geocode/geocode_dispatch.h"
#include "regions/region_database.h"

namespace vemora {
namespace {

// The body of POST /api/push_to_erp.
struct pushRequest {
  std::string ERPURL;
  std::string ERPKey;
  std::string RegionCode;
  std::string CityObjectID;
  std::string StreetObjectID;
  pushOptions Options;  // "with_coordinates", "with_polygon", "overwrite_coordinates"
  long long Offset = 0;
};

// The push's options of a request body; false when one of them is not a boolean.
bool takePushOptions(const Json& object, pushOptions& options) {
  return takeBool(object, "with_coordinates", options.withCoordinates) &&
         takeBool(object, "with_polygon", options.withPolygon) &&
         takeBool(object, "overwrite_coordinates", options.overwriteCoords);
}

std::optional<pushRequest> decodePushRequest(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  pushRequest req;
  bool ok = takeText(*object, "erp_url", req.ERPURL) && takeText(*object, "erp_key", req.ERPKey) &&
            takeText(*object, "region_code", req.RegionCode) &&
            takeText(*object, "city_object_id", req.CityObjectID) &&
            takeText(*object, "street_object_id", req.StreetObjectID) &&
            takePushOptions(*object, req.Options) && takeInt(*object, "offset", req.Offset);
  if (!ok) return std::nullopt;
  return req;
}

std::optional<pushAddressRequest> decodePushAddressRequest(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  pushAddressRequest req;
  std::pair<const char*, std::string*> texts[] = {
      {"erp_url", &req.ERPURL},
      {"erp_key", &req.ERPKey},
      {"region_code", &req.RegionCode},
      {"city_object_id", &req.CityObjectID},
      {"street_object_id", &req.StreetObjectID},
      {"house_object_guid", &req.HouseObjectGUID},
      {"house_object_id", &req.HouseObjectID},
      {"housenum", &req.HouseNum},
      {"house_add_num_1", &req.HouseAddNum1},
      {"house_add_num_2", &req.HouseAddNum2},
  };
  for (auto& [name, field] : texts) {
    if (!takeText(*object, name, *field)) return std::nullopt;
    *field = trimSpace(*field);
  }
  if (!takePushOptions(*object, req.Options)) return std::nullopt;
  return req;
}

Json zeroStats() { return Json{{"added", 0}, {"exists", 0}, {"errors", 0}}; }

struct pageOutcome {
  std::vector<rowResult> results;
  std::optional<std::string> erpFailure;  // why the ERP made the page stop early
};

// Rows stop being started, and rows under way stop before their next call, once the key is
// cancelled, the client has gone away, or the ERP refuses the key or keeps failing the same way.
pageOutcome pushPage(App& app, PushProgressRegistry& progress, const pushRequest& req, const std::string& cancelKey,
                     const CancelToken& client, const std::vector<erpRow>& rows) {
  erpIntegrator erp(req.ERPURL, req.ERPKey, *app.httpClient);
  auto entry = progress.enter(cancelKey);
  auto stopped = [&app, &cancelKey, &client] {
    return (!cancelKey.empty() && isCancelled(app, cancelKey)) || client.cancelled();
  };
  erp.stopSendingWhen(stopped);
  cancelCheck cancelled = [&] { return stopped() || erp.stopCause().has_value(); };
  // Every pause of the page ends at once when the push is cancelled.
  geocodeSleeper sleep = sleepUntilStopped(cancelled);
  rowGeocoder geocode = appRowGeocoder(app, sleep);
  rowPusher push = [&](const erpRow& row) {
    rowResult result = processOneRow(geocode, erp, req.Options, row);
    if (entry) entry->count(result);
    return result;
  };
  // Nominatim's pause must lie between consecutive geocoder requests of the page.
  pageOutcome out;
  if (req.Options.withCoordinates && app.geo.provider == "osm") {
    out.results = pushRowsSequential(rows, push, cancelled, [&](std::chrono::milliseconds d) { sleep(d); });
  } else {
    out.results = pushRowsParallel(rows, push, cancelled);
  }
  out.erpFailure = erp.stopCause();
  return out;
}

// The page's rows with their settlements' and streets' type words.
std::expected<std::vector<erpRow>, std::string> readPage(App& app, RegionObjectTypes& types, Request& r,
                                                         const pushRequest& req) {
  auto lease = app.db->acquire(&r.cancel);
  if (!lease) return std::unexpected(lease.error());
  auto rows = readPushPage(**lease, {req.RegionCode, req.CityObjectID, req.StreetObjectID}, req.Offset);
  if (!rows || rows->empty()) return rows;
  auto known = types.of(**lease, app.dbGeneration);
  if (!known) return std::unexpected(known.error());
  if (*known) (*known)->annotate(*rows);
  return rows;
}

// A page the ERP stopped answers "erp_error" with the cause; a cancelled one "cancelled". Both
// count only the rows that were pushed.
void answerPage(ResponseWriter& w, size_t rowCount, const pageOutcome& outcome) {
  pageCount count = countResults(outcome.results);
  auto processed = static_cast<long long>(rowCount);
  if (outcome.erpFailure) {
    writeJSON(w, 200,
              Json{{"finished", true}, {"erp_error", *outcome.erpFailure}, {"processed_count", count.pushed()},
                   {"stats", statsWithDetails(count)}});
    return;
  }
  if (count.cancelled) {
    writeJSON(w, 200,
              Json{{"finished", true}, {"cancelled", true}, {"processed_count", count.pushed()},
                   {"stats", statsWithDetails(count)}});
    return;
  }
  writeJSON(w, 200,
            Json{{"finished", processed < kPushPageSize}, {"processed_count", processed},
                 {"stats", statsWithDetails(count)}});
}

std::string resultKind(const std::string& status) {
  if (status == kStatusAdded || status == kStatusExists) return status;
  if (status.starts_with("Skipped")) return "skipped";
  return "error";
}

std::expected<erpRow, oneRowError> firstRow(Statement& stmt) {
  auto more = stmt.step();
  if (!more) return std::unexpected(oneRowError{oneRowError::Kind::Database, more.error()});
  if (!*more) return std::unexpected(oneRowError{oneRowError::Kind::NotFound, "no rows in result set"});
  auto row = scanERPRow(stmt);
  if (!row) return std::unexpected(oneRowError{oneRowError::Kind::Database, row.error()});
  return *row;
}

void answerRowError(ResponseWriter& w, const oneRowError& err) {
  switch (err.kind) {
    case oneRowError::Kind::NotFound: return writeError(w, 404, "Address not found");
    case oneRowError::Kind::BadRequest: return writeError(w, 400, err.text);
    case oneRowError::Kind::Database: return writeError(w, 500, "Database error: " + err.text);
  }
}

}  // namespace

void handlePushToERP(App& app, PushProgressRegistry& progress, RegionObjectTypes& types, ResponseWriter& w,
                     Request& r) {
  std::shared_lock dbLock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  auto req = decodePushRequest(r.body);
  if (!req) return writeError(w, 400, "No JSON data");
  std::string cancelKey = trimSpace(r.header("X-API-Key"));
  req->ERPURL = trimSpace(req->ERPURL);
  req->RegionCode = trimSpace(req->RegionCode);
  req->CityObjectID = trimSpace(req->CityObjectID);
  req->StreetObjectID = trimSpace(req->StreetObjectID);
  req->Offset = std::max(req->Offset, 0LL);
  if (req->ERPURL.empty() || isBlank(req->ERPKey)) return writeError(w, 400, "ERP URL and Key required");

  // A run that starts from the beginning clears an earlier cancel of its key.
  if (req->Offset == 0 && !cancelKey.empty()) setCancelled(app, cancelKey, false);
  if (!cancelKey.empty() && isCancelled(app, cancelKey)) {
    return writeJSON(w, 200, Json{{"finished", true}, {"cancelled", true}, {"stats", zeroStats()}});
  }
  if (req->Options.withCoordinates) {
    if (auto ready = coordinatesGeocoderReady(app); !ready.ready) return writeError(w, 503, ready.message);
  }
  auto rows = readPage(app, types, r, *req);
  if (!rows) return writeError(w, 500, "Database error: " + rows.error());
  if (rows->empty()) {
    return writeJSON(w, 200, Json{{"finished", true}, {"processed_count", 0}, {"stats", zeroStats()}});
  }
  answerPage(w, rows->size(), pushPage(app, progress, *req, cancelKey, r.cancel, *rows));
}

void handlePushCount(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  pushSelection sel{trimSpace(r.query("region_code")), trimSpace(r.query("city_object_id")),
                    trimSpace(r.query("street_object_id"))};
  if (sel.regionCode.empty()) return writeError(w, 400, "region_code is required");
  auto lease = app.db->acquire(&r.cancel);
  if (!lease) return writeError(w, 500, "Database error: " + lease.error());
  auto count = countPushRows(**lease, sel);
  if (!count) return writeError(w, 500, "Database error: " + count.error());
  writeJSON(w, 200, Json{{"count", *count}});
}

void handlePushProgress(const PushProgressRegistry& progress, ResponseWriter& w, Request& r) {
  std::string key = trimSpace(r.header("X-API-Key"));
  if (key.empty()) return writeError(w, 400, "API key is required");
  auto count = progress.snapshot(key);
  if (!count) return writeJSON(w, 200, Json{{"running", false}});
  writeJSON(w, 200,
            Json{{"running", true}, {"processed_count", count->pushed()}, {"stats", statsWithDetails(*count)}});
}

void handleCancelERP(App& app, ResponseWriter& w, Request& r) {
  std::string key = trimSpace(r.header("X-API-Key"));
  if (key.empty()) return writeError(w, 400, "API key is required");
  setCancelled(app, key, true);
  writeJSON(w, 200, Json{{"status", "ok"}, {"cancelled", true}});
}

std::expected<erpRow, oneRowError> queryOneERPRow(App& app, RegionObjectTypes& types, const CancelToken* ctx,
                                                  const pushAddressRequest& req) {
  using Kind = oneRowError::Kind;
  if (req.RegionCode.empty()) return std::unexpected(oneRowError{Kind::BadRequest, "region_code is required"});
  std::string sql =
      std::string("SELECT ") + kERPColumns + ", " + kERPPlaceColumns + " FROM gar_data_erp WHERE region_code = ?";
  std::vector<std::string> binds{req.RegionCode};
  if (!req.HouseObjectGUID.empty()) {
    sql += " AND house_object_guid = ?";
    binds.push_back(req.HouseObjectGUID);
  } else if (!req.HouseObjectID.empty()) {
    sql += " AND house_object_id = ?";
    binds.push_back(req.HouseObjectID);
  } else if (!req.StreetObjectID.empty() && !req.HouseNum.empty()) {
    sql += " AND (? = '' OR city_object_id = ?) AND street_object_id = ? AND housenum = ?"
           " AND COALESCE(house_add_num_1, '') = ? AND COALESCE(house_add_num_2, '') = ?";
    binds.insert(binds.end(), {req.CityObjectID, req.CityObjectID, req.StreetObjectID, req.HouseNum,
                               req.HouseAddNum1, req.HouseAddNum2});
  } else {
    return std::unexpected(
        oneRowError{Kind::BadRequest, "specify house_object_guid, house_object_id, or street_object_id with housenum"});
  }
  sql += " LIMIT 1";

  auto lease = app.db->acquire(ctx);
  if (!lease) return std::unexpected(oneRowError{Kind::Database, lease.error()});
  auto stmt = (*lease)->prepare(sql);
  if (!stmt) return std::unexpected(oneRowError{Kind::Database, stmt.error()});
  for (size_t i = 0; i < binds.size(); ++i) stmt->bindText(static_cast<int>(i + 1), binds[i]);
  auto row = firstRow(*stmt);
  if (!row) return row;
  auto known = types.of(**lease, app.dbGeneration);
  if (!known) return std::unexpected(oneRowError{Kind::Database, known.error()});
  std::vector<erpRow> rows{std::move(*row)};
  if (*known) (*known)->annotate(rows);
  return std::move(rows.front());
}

void handlePushOneToERP(App& app, RegionObjectTypes& types, ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  auto req = decodePushAddressRequest(r.body);
  if (!req) return writeError(w, 400, "No JSON data");
  if (req->ERPURL.empty() || req->ERPKey.empty()) return writeError(w, 400, "ERP URL and Key required");
  if (req->Options.withCoordinates) {
    if (auto ready = coordinatesGeocoderReady(app); !ready.ready) return writeError(w, 503, ready.message);
  }
  auto row = queryOneERPRow(app, types, &r.cancel, *req);
  if (!row) return answerRowError(w, row.error());
  erpIntegrator erp(req->ERPURL, req->ERPKey, *app.httpClient);
  rowResult result = processOneRow(app, erp, req->Options, *row);
  std::string kind = resultKind(result.status);
  Json stats{{"added", kind == kStatusAdded ? 1 : 0},
             {"exists", kind == kStatusExists ? 1 : 0},
             {"errors", kind == "error" ? 1 : 0}};
  Json answer{{"status", "ok"}, {"result_status", result.status}, {"result_kind", kind},
              {"address", result.addr}, {"house_object_guid", row->HouseGUID}, {"stats", stats}};
  if (!result.note.empty()) answer["note"] = result.note;
  writeJSON(w, 200, answer);
}

}  // namespace vemora
