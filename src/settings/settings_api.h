#pragma once
// GET and POST /api/settings, and the check of the saved ERP.

#include "app/app.h"
#include "core/http_server.h"
#include "core/json_writer.h"
#include "erp/erp_client.h"

namespace vemora {

OrderedJson envSettingsForAPI(const envSettings& s);
envSettings mergeEnvFromWebForm(const envSettings& current, const envSettings& form);

// What one harmless read of the ERP the settings name showed: whether the ERP answered, whether
// it took the key, and the operator's text ("ERP отвечает, ключ принят", else the cause).
struct erpCheckOutcome {
  bool answered = false;
  bool keyAccepted = false;
  std::string message;
};

// Asks the ERP for its first province (get_province, limit 1), within `timeLimit` and until
// `cancel` (may be null) ends it. Blank address or key: nothing is sent.
erpCheckOutcome checkERP(const std::string& url, const std::string& key, const erpTransport& transport,
                         const CancelToken* cancel, std::chrono::milliseconds timeLimit);

void handleGetSettings(App& app, ResponseWriter& w, Request& r);
void handleSaveSettings(App& app, ResponseWriter& w, Request& r);
// POST /api/settings/check_erp: checkERP on the saved address and key; always 200 with
// {"answered", "key_accepted", "message"}. Calls out, so it is guarded as every POST is.
void handleCheckERP(App& app, ResponseWriter& w, Request& r);

}  // namespace vemora
