#pragma once
// POST /api/database/activate: switch to a local region file and remember it.

#include "core/http_server.h"
#include "regions/region_store.h"
#include "settings/settings_store.h"

namespace vemora {

void handleDatabaseActivate(SettingsStore& settings, RegionStore& store, ResponseWriter& w, Request& r);

}  // namespace vemora
