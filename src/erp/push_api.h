#pragma once
// The push endpoints: POST /api/push_to_erp (one 1000-row page of a bulk push),
// GET /api/cancel_erp (stop the pushes of an "X-API-Key"), POST /api/push_one_to_erp, and
// GET /api/push_count (how many houses a bulk push with the same filters writes) and
// GET /api/push_progress (the counts of the page in flight of an "X-API-Key").

#include <expected>
#include <string>

#include "app/app.h"
#include "core/http_server.h"
#include "erp/address_writer.h"
#include "erp/gar_object_types.h"
#include "erp/push_progress.h"
#include "journal/write_journal.h"

namespace vemora {

// Each page belongs to a run of the journal of writes: the first page starts it, later pages
// name it ("run_id"), and "resume_run" continues a stopped one, skipping the rows it wrote.
void handlePushToERP(App& app, PushProgressRegistry& progress, RegionObjectTypes& types, WriteJournal& journal,
                     ResponseWriter& w, Request& r);
void handlePushProgress(const PushProgressRegistry& progress, ResponseWriter& w, Request& r);
void handleCancelERP(App& app, ResponseWriter& w, Request& r);
void handlePushOneToERP(App& app, RegionObjectTypes& types, WriteJournal& journal, ResponseWriter& w, Request& r);
void handlePushCount(App& app, ResponseWriter& w, Request& r);

// The body of POST /api/push_one_to_erp.
struct pushAddressRequest {
  std::string ERPURL;
  std::string ERPKey;
  std::string RegionCode;
  std::string CityObjectID;
  std::string StreetObjectID;
  std::string HouseObjectGUID;
  std::string HouseObjectID;
  std::string HouseNum;
  std::string HouseAddNum1;
  std::string HouseAddNum2;
  pushOptions Options;  // "with_coordinates", "with_polygon", "overwrite_coordinates"
};

struct oneRowError {
  enum class Kind { BadRequest, NotFound, Database };
  Kind kind;
  std::string text;
};

// The house the request names: by GUID, else by identifier, else by street and numbers, with
// its settlement's and street's type words. Called with dbMu held for reading and a database open.
std::expected<erpRow, oneRowError> queryOneERPRow(App& app, RegionObjectTypes& types, const CancelToken* ctx,
                                                  const pushAddressRequest& req);

}  // namespace vemora
