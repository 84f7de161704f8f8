#pragma once
// Whether a freshly downloaded region file is opened: always when no database is open or when
// it replaced the open file (reopened); otherwise only if the configured active region is
// this code.

#include <string>

#include "app/app.h"

namespace vemora {

void openDownloadedRegionIfDue(App& app, const std::string& code, const std::string& target);

}  // namespace vemora
