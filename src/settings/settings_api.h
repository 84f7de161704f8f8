#pragma once
// GET and POST /api/settings.

#include "app/app.h"
#include "core/http_server.h"
#include "core/json_writer.h"

namespace vemora {

OrderedJson envSettingsForAPI(const envSettings& s);
envSettings mergeEnvFromWebForm(const envSettings& current, const envSettings& form);

void handleGetSettings(App& app, ResponseWriter& w, Request& r);
void handleSaveSettings(App& app, ResponseWriter& w, Request& r);

}  // namespace vemora
