/*
 * Turns HTTP requests into push records, or into a BadRequest refusal carrying the text to send. A
 * body is decoded to an object, its members are taken into a record until one has a wrong type,
 * and the public decoders then check the values a push needs. An unreadable body and a wrongly
 * typed member end in the same refusal, because the helpers return only nullopt. Counting and key
 * requests skip the body and read the query or the header.
 */
#include "erp/push_request.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "erp/request_body.h"

namespace vemora {
namespace {

using Kind = PushRefusal::Kind;

PushRefusal badRequest(std::string text) { return PushRefusal{Kind::BadRequest, std::move(text)}; }

// The push's options of a request body; false when one of them is not a boolean.
bool takePushOptions(const Json& object, pushOptions& options) {
  // Stops at the first wrong type, leaving earlier options already set; both callers drop the
  // whole record then.
  return takeBool(object, "with_coordinates", options.withCoordinates) &&
         takeBool(object, "with_polygon", options.withPolygon) &&
         takeBool(object, "overwrite_coordinates", options.overwriteCoords) &&
         takeBool(object, "ignore_saved_coordinates", options.ignoreSavedCoordinates);
}

std::optional<PushPageRequest> pageRequestOf(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  PushPageRequest req;
  // Texts are taken untrimmed here, since ERPKey must keep its spaces; decodePushPageRequest trims
  // the others.
  bool ok = takeText(*object, "erp_url", req.ERPURL) && takeText(*object, "erp_key", req.ERPKey) &&
            takeText(*object, "region_code", req.RegionCode) &&
            takeText(*object, "city_object_id", req.CityObjectID) &&
            takeText(*object, "street_object_id", req.StreetObjectID) &&
            takePushOptions(*object, req.Options) && takeInt(*object, "offset", req.Offset) &&
            takeInt(*object, "run_id", req.RunID) && takeInt(*object, "resume_run", req.ResumeRun);
  if (!ok) return std::nullopt;
  return req;
}

std::optional<PushAddressRequest> addressRequestOf(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  PushAddressRequest req;
  // The pointers aim into `req`, so the texts land in the record directly, already trimmed.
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
  if (!takeTrimmedTexts(*object, texts)) return std::nullopt;
  if (!takePushOptions(*object, req.Options)) return std::nullopt;
  return req;
}

constexpr std::string_view kNoJSON = "No JSON data";
constexpr std::string_view kNoERP = "ERP URL and Key required";

}  // namespace

// The ERP key goes to the ERP as written: only a blank one is refused.
std::expected<PushPageRequest, PushRefusal> decodePushPageRequest(const Request& r) {
  auto req = pageRequestOf(r.body);
  if (!req) return std::unexpected(badRequest(std::string(kNoJSON)));
  // An absent or blank header is no error for a page: the key stays empty, and the push runs
  // without cancel or progress.
  req->CancelKey = trimSpace(r.header("X-API-Key"));
  req->ERPURL = trimSpace(req->ERPURL);
  req->RegionCode = trimSpace(req->RegionCode);
  req->CityObjectID = trimSpace(req->CityObjectID);
  req->StreetObjectID = trimSpace(req->StreetObjectID);
  // An offset of -50 becomes 0, which runPushPage treats as the start of the scope, lowering an
  // earlier cancel of the key.
  req->Offset = std::max(req->Offset, 0LL);
  if (req->ERPURL.empty() || isBlank(req->ERPKey)) return std::unexpected(badRequest(std::string(kNoERP)));
  return std::move(*req);
}

std::expected<PushAddressRequest, PushRefusal> decodePushAddressRequest(const Request& r) {
  auto req = addressRequestOf(r.body);
  if (!req) return std::unexpected(badRequest(std::string(kNoJSON)));
  // These texts were trimmed while being taken, so empty() also catches values made only of
  // spaces.
  if (req->ERPURL.empty() || req->ERPKey.empty()) return std::unexpected(badRequest(std::string(kNoERP)));
  return std::move(*req);
}

std::expected<pushSelection, PushRefusal> decodePushCountQuery(const Request& r) {
  // Positional: the order must stay region, city, street to match the fields. City and street may
  // be empty.
  pushSelection sel{trimSpace(r.query("region_code")), trimSpace(r.query("city_object_id")),
                    trimSpace(r.query("street_object_id"))};
  if (sel.regionCode.empty()) return std::unexpected(badRequest("region_code is required"));
  return sel;
}

std::expected<std::string, PushRefusal> decodePushKey(const Request& r) {
  std::string key = trimSpace(r.header("X-API-Key"));
  if (key.empty()) return std::unexpected(badRequest("API key is required"));
  return key;
}

}  // namespace vemora
