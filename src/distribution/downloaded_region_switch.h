#pragma once
// Whether a freshly downloaded region file is opened: always when no database is open; when
// one is, only if the configured active region is this code and its file is not open yet.

#include <string>

#include "app/app.h"

namespace vemora {

void openDownloadedRegionIfDue(App& app, const std::string& code, const std::string& target);

}  // namespace vemora
