#pragma once
// Cancellation flags of running bulk pushes, keyed by the client's "X-API-Key" header value
// (cancelByKey of App under cancelMu). Only raised flags are kept (a lowered one reads the
// same as none), and at most kMaxCancelFlags of them: past that the flag raised longest ago
// goes, so callers naming ever new keys cannot grow the map without bound.

#include <cstddef>
#include <string>

#include "app/app.h"

namespace vemora {

inline constexpr size_t kMaxCancelFlags = 1024;

void setCancelled(App& app, const std::string& key, bool flag);
// false when nothing is stored under the key.
bool isCancelled(App& app, const std::string& key);

}  // namespace vemora
