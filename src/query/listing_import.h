#pragma once
// The address listing in the UserSide import layouts "3.17" and "3.19", optionally with the
// coordinates of each house: the rows are read whole first (listing_import_rows.h), then the
// file is written, each house geocoded in turn, with the pauses the services ask for, when
// coordinates are asked for. A service that refuses more ends the file with its words.
// Runs on the request's thread, under the hold that keeps the database open; the geocoding
// services are shared with every other run and lock themselves.

#include <string>

#include "core/cancel.h"
#include "geocode/geocode_services.h"
#include "query/listing_request.h"
#include "query/listing_sink.h"
#include "query/listing_source.h"

namespace vemora {

void writeImportListing(const ImportListingRequest& request, const ListingSource& source,
                        const Geocoder& geocoder, CsvSink& sink, const CancelToken& cancel);

// The coordinate cell: "%.7f,%.7f" of latitude and longitude.
std::string formatCoordinateCell(double lat, double lon);

}  // namespace vemora
