#pragma once
// The requests of the push endpoints as records: their JSON bodies, query parameters and
// "X-API-Key" header decoded, the texts trimmed, and the checks a push makes before anything
// else (an ERP to write to, a region to count, a key to name). Pure functions, no locking.

#include <expected>
#include <string>

#include "core/http_server.h"
#include "erp/address_writer.h"
#include "erp/erp_rows.h"
#include "erp/push_refusal.h"

namespace vemora {

// One page of a bulk push (POST /api/push_to_erp).
struct PushPageRequest {
  std::string ERPURL;
  std::string ERPKey;
  std::string RegionCode;
  std::string CityObjectID;
  std::string StreetObjectID;
  pushOptions Options;  // "with_coordinates", "with_polygon", "overwrite_coordinates"
  long long Offset = 0;     // never negative
  long long RunID = 0;      // the journal's run an earlier page of this push started
  long long ResumeRun = 0;  // a stopped run to continue from its scope's first row
  std::string CancelKey;    // the "X-API-Key" header: cancels and progress name the push by it; "" for none
};

// One house (POST /api/push_one_to_erp); every text trimmed.
struct PushAddressRequest {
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

// Both refuse an undecodable body ("No JSON data") and a request without an ERP URL and key.
std::expected<PushPageRequest, PushRefusal> decodePushPageRequest(const Request& r);
std::expected<PushAddressRequest, PushRefusal> decodePushAddressRequest(const Request& r);

// The scope of GET /api/push_count; its region_code is required.
std::expected<pushSelection, PushRefusal> decodePushCountQuery(const Request& r);

// The "X-API-Key" of GET /api/cancel_erp and GET /api/push_progress, which is required.
std::expected<std::string, PushRefusal> decodePushKey(const Request& r);

}  // namespace vemora
