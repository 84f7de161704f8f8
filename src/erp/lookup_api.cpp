/*
 * Two handlers turn a small JSON body into one query of the ERP's "address" directory and return
 * the items found as id and name pairs. Each decodes the body first; a shared routine then settles
 * the credentials, adds the common parameters, calls the ERP and writes the answer. Bad input is
 * answered with 400 before the ERP is contacted, and a failed ERP call with 502.
 */
#include "erp/lookup_api.h"

#include <optional>
#include <shared_mutex>

#include "core/json_answer.h"
#include "core/text.h"
#include "erp/erp_client.h"
#include "erp/request_body.h"

namespace vemora {
namespace {

constexpr long long kDefaultLookupLimit = 1000;

// The body of both lookups.
struct erpLookupRequest {
  std::string ERPURL;
  std::string ERPKey;
  std::string CityID;
  long long Limit = 0;
};

// Gives nullopt when the body does not decode to an object or one of the take calls rejects its
// field; both handlers answer that with 400.
std::optional<erpLookupRequest> decodeLookupRequest(std::string_view body) {
  auto object = decodeBodyObject(body);
  if (!object) return std::nullopt;
  erpLookupRequest req;
  if (!takeText(*object, "erp_url", req.ERPURL) || !takeText(*object, "erp_key", req.ERPKey) ||
      !takeText(*object, "city_id", req.CityID) || !takeInt(*object, "limit", req.Limit)) {
    return std::nullopt;
  }
  return req;
}

// Items with an identifier, as {"id", "name"}, both trimmed.
Json lookupItems(const Json& answer) {
  Json list = Json::array();
  for (const Json& item : erpDataItems(answer)) {
    std::string id = trimSpace(memberString(item, "id"));
    // An id of blanks trims to empty and drops the item; an empty name does not.
    if (id.empty()) continue;
    list.push_back(Json{{"id", id}, {"name", trimSpace(memberString(item, "name"))}});
  }
  return list;
}

// Lists one directory; `params` are the action's own parameters besides the common two.
void answerLookup(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r,
                  const erpLookupRequest& req, std::string_view action, erpParams params) {
  auto creds = resolveERPCreds(settings, req.ERPURL, req.ERPKey);
  if (!creds) return writeError(w, 400, creds.error());
  erpIntegrator erp(creds->url, creds->key, client);
  params["is_disable_hidden"] = "1";
  // A limit of 0 or -5 asks the ERP for 1000 items, a limit of 20 for 20.
  params["limit"] = std::to_string(req.Limit > 0 ? req.Limit : kDefaultLookupLimit);
  // A list the ERP could not give is an error, never an empty list.
  auto answer = erp.apiCallChecked(&r.cancel, "address", action, params);
  if (!answer) return writeError(w, 502, answer.error().text);
  writeJSON(w, 200, Json{{"data", lookupItems(*answer)}});
}

}  // namespace

std::expected<erpCreds, std::string> resolveERPCreds(const SettingsStore& settings, std::string_view url,
                                                   std::string_view key) {
  erpCreds c{trimSpace(url), trimSpace(key)};
  if (c.url.empty() || c.key.empty()) {
    EnvSettings saved = settings.snapshot();
    if (c.url.empty()) c.url = trimSpace(saved.ERPURL);
    if (c.key.empty()) c.key = trimSpace(saved.ERPKey);
  }
  // Checked a second time because the saved values may be empty or blank as well.
  if (c.url.empty() || c.key.empty()) return std::unexpected("ERP URL and key required (erp_url/erp_key or settings)");
  return c;
}

void handleERPCities(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r) {
  auto req = decodeLookupRequest(r.body);
  if (!req) return writeError(w, 400, "invalid json");
  answerLookup(settings, client, w, r, *req, "get_city", {});
}

void handleERPStreets(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r) {
  auto req = decodeLookupRequest(r.body);
  if (!req) return writeError(w, 400, "invalid json");
  // Tested after trimming, so a city_id of blanks is refused too, before any credentials are
  // looked up.
  std::string cityID = trimSpace(req->CityID);
  if (cityID.empty()) return writeError(w, 400, "city_id is required");
  answerLookup(settings, client, w, r, *req, "get_street", {{"city_id", cityID}});
}

}  // namespace vemora
