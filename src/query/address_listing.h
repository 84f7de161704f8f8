#pragma once
// The handlers of the address listings: the UserSide import layouts "3.17" and "3.19",
// optionally with coordinates (GET /api/get_addr), and the simple four-column export
// (GET /api/export_addr_csv). They only translate: the request into its typed form
// (listing_request.h), the work to the query subsystem (listing_import.h, listing_export.h),
// and the CSV file, or the error, into the answer. They hold the region store's lock for
// reading throughout.

#include "core/http_server.h"
#include "geocode/geocode_services.h"
#include "regions/region_store.h"

namespace vemora {

void handleGetAddr(const RegionStore& regions, const Geocoder& geocoder, long long maxPageSize, ResponseWriter& w,
                   Request& r);
void handleExportAddrCSV(const RegionStore& regions, ResponseWriter& w, Request& r);

}  // namespace vemora
