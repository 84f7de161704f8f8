#pragma once
// The four search endpoints: region list, settlement, street and house search.
// Each answers a JSON array of flat objects whose values are all strings, keys in ascending
// order; statements run with bound parameters under the request's cancellation token.

#include "core/http_server.h"
#include "regions/region_store.h"

namespace vemora {

void handleGetRegion(const RegionStore& store, ResponseWriter& w, Request& r);
void handleSearchCity(const RegionStore& store, ResponseWriter& w, Request& r);
void handleSearchStreet(const RegionStore& store, ResponseWriter& w, Request& r);
void handleSearchHouse(const RegionStore& store, long long maxPageSize, ResponseWriter& w, Request& r);

// The house search's page size: maxPageSize held to 1..5000.
long long houseSearchPageSize(long long maxPageSize);

}  // namespace vemora
