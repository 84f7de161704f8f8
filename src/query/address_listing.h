#pragma once
// The handlers of the address listings: the UserSide import layouts "3.17" and "3.19",
// optionally with coordinates (GET /api/get_addr), and the simple four-column export
// (GET /api/export_addr_csv). They only translate: the request into its typed form
// (listing_request.h), the work to the query subsystem (listing_import.h, listing_export.h),
// and the CSV file, or the error, into the answer. They hold the region store's lock for
// reading throughout.

#include <ctime>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/http_server.h"

namespace vemora {

void handleGetAddr(App& app, ResponseWriter& w, Request& r);
void handleExportAddrCSV(App& app, ResponseWriter& w, Request& r);

// "addresses_" + (version + "_" when given) + "YYYY-MM-DD-hh-mm-ss" + ".csv".
std::string csvDownloadFileName(std::string_view version, const std::tm& localTime);

}  // namespace vemora
