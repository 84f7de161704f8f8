#pragma once
// The simple four-column export of the addresses ("Населенный пункт", "Улица", "Здание",
// "Квартир"), streamed: a first reading of the rows decides which go into the file (and its
// name and row count, sent before the rows); the second writes them. Without a settlement or
// street filter the rows are read in the region index's order when it is ready, with a larger
// page cache. Runs on the request's thread, under the hold that keeps the database open.

#include "core/cancel.h"
#include "query/listing_request.h"
#include "query/listing_sink.h"
#include "query/listing_source.h"

namespace vemora {

void writeSimpleExport(const AddressFilters& filters, const ListingSource& source, CsvSink& sink,
                       const CancelToken& cancel);

}  // namespace vemora
