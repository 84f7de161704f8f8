#pragma once
// The check of the saved ERP: one harmless read that shows whether the ERP answers and takes
// the key, and POST /api/settings/check_erp, which runs it on the saved address and key.

#include <chrono>
#include <string>

#include "core/cancel.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "erp/erp_client.h"
#include "settings/settings_store.h"

namespace vemora {

// What one harmless read of the ERP the settings name showed: whether the ERP answered, whether
// it took the key, and the operator's text ("ERP отвечает, ключ принят", else the cause).
struct ERPCheckOutcome {
  bool answered = false;
  bool keyAccepted = false;
  std::string message;
};

// Asks the ERP for its first province (get_province, limit 1), within `timeLimit` and until
// `cancel` (may be null) ends it. Blank address or key: nothing is sent.
ERPCheckOutcome checkERP(const std::string& url, const std::string& key, const erpTransport& transport,
                         const CancelToken* cancel, std::chrono::milliseconds timeLimit);

// POST /api/settings/check_erp: checkERP on the saved address and key; always 200 with
// {"answered", "key_accepted", "message"}. Calls out, so it is guarded as every POST is.
void handleCheckERP(const SettingsStore& settings, const HttpClient& client, ResponseWriter& w, Request& r);

}  // namespace vemora
