#pragma once
// The statements behind the address listings, as ListingQuery values: which columns of
// gar_data_addr each selects, which filters it applies, in house_object_id order.
// Plain values, no locking.

#include "query/listing_query.h"
#include "query/listing_request.h"

namespace vemora {

// The import listing: every column of an address row, the shared filters and the house, and
// the request's page.
ListingQuery importListingQuery(const ImportListingRequest& request);

// The simple export: the columns its cells and its choice of rows read (listing_cells.h),
// the shared filters.
ListingQuery simpleExportQuery(const AddressFilters& filters);

}  // namespace vemora
