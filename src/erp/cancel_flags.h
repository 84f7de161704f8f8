#pragma once
// Cancellation flags of running bulk pushes, keyed by the client's "X-API-Key" header value
// (cancelByKey of App under cancelMu). Entries are never removed.

#include <string>

#include "app/app.h"

namespace vemora {

void setCancelled(App& app, const std::string& key, bool flag);
// false when nothing is stored under the key.
bool isCancelled(App& app, const std::string& key);

}  // namespace vemora
