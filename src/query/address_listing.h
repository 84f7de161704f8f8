#pragma once
// The address listing in the UserSide import layouts "3.17" and "3.19", optionally with
// coordinates (GET /api/get_addr), and the simple four-column export (GET /api/export_addr_csv).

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

// The coordinate cell: "%.7f,%.7f" of latitude and longitude.
std::string formatCoordinateCell(double lat, double lon);

}  // namespace vemora
