#pragma once
// ERP directory lookups for the page: POST /api/admin/erp_cities and
// POST /api/admin/erp_streets list what the ERP already knows, as {"data": [{"id", "name"}]}.

#include <expected>
#include <string>

#include "core/http_client.h"
#include "core/http_server.h"
#include "settings/settings_store.h"

namespace vemora {

void handleERPCities(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r);
void handleERPStreets(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r);

struct erpCreds {
  std::string url;
  std::string key;
};

// Trimmed request values; an empty one is taken from the settings (ERP_URL, ERP_KEY).
std::expected<erpCreds, std::string> resolveERPCreds(const SettingsStore& settings, std::string_view url,
                                                   std::string_view key);

}  // namespace vemora
