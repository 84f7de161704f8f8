#include "query/search_api.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json_answer.h"
#include "core/text.h"
#include "query/import_cells.h"
#include "query/region_index_keeper.h"
#include "query/search_statements.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

void answerJSONText(ResponseWriter& w, std::string body) {
  body.push_back('\n');
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

std::string param(const Request& r, std::string_view name) { return trimSpace(r.query(name)); }

// A search answered from the region's index once it is ready, else by its statement. A
// failure to get a connection, to prepare or to start the statement is a 500 with the
// database's text; a later failure ends the array with the rows read up to there, so an
// operator still sees the matches found before it.
void answerSearch(const RegionStore& store, ResponseWriter& w, Request& r, const SearchInput& in) {
  w.setHeader("X-Region-Opened", regionOpenedTag(store));
  if (searchLacksRequired(in)) return answerJSONText(w, "[]");
  if (auto index = readyRegionIndex(store)) {
    if (auto body = searchByIndex(*index, in)) return answerJSONText(w, std::move(*body));
  }
  auto lease = store.db->acquire(&r.cancel);
  if (!lease) return writeError(w, leaseFailureStatus(lease.error()), lease.error());
  auto body = searchByStatement(**lease, in);
  if (!body) return writeError(w, 500, body.error());
  answerJSONText(w, std::move(*body));
}

}  // namespace

long long houseSearchPageSize(long long maxPageSize) { return std::clamp(maxPageSize, 1LL, 5000LL); }

void handleGetRegion(const RegionStore& store, ResponseWriter& w, Request& r) {
  std::shared_lock lock(store.mu);
  if (!requireOpenDB(store, w)) return;
  auto lease = store.db->acquire(&r.cancel);
  if (!lease) return writeError(w, leaseFailureStatus(lease.error()), lease.error());
  auto stmt = (*lease)->prepare(
      "SELECT objectid, name, typename, regioncode FROM gar_data_region "
      "ORDER BY CAST(regioncode AS INTEGER), regioncode");
  if (!stmt) return writeError(w, 500, stmt.error());
  RowsJSON json({"objectid", "name", "typename", "regioncode"});
  std::vector<std::string> row(4);
  for (;;) {
    auto more = stmt->step();
    if (!more) return writeError(w, 500, more.error());
    if (!*more) break;
    for (int c = 0; c < 4; ++c) row[c] = stmt->columnText(c);
    json.add(row);
  }
  // The page drops the choices it made in another file when this changes.
  w.setHeader("X-Region-Opened", regionOpenedTag(store));
  answerJSONText(w, json.finish());
}

void handleSearchCity(const RegionStore& store, ResponseWriter& w, Request& r) {
  std::shared_lock lock(store.mu);
  if (!requireOpenDB(store, w)) return;
  SearchInput in;
  in.kind = SearchKind::City;
  in.region = param(r, "region_code");
  in.name = param(r, "city_name");
  answerSearch(store, w, r, in);
}

void handleSearchStreet(const RegionStore& store, ResponseWriter& w, Request& r) {
  std::shared_lock lock(store.mu);
  if (!requireOpenDB(store, w)) return;
  SearchInput in;
  in.kind = SearchKind::Street;
  in.region = param(r, "region_code");
  in.city = param(r, "city_object_id");
  in.name = param(r, "street_name");
  answerSearch(store, w, r, in);
}

void handleSearchHouse(const RegionStore& store, long long maxPageSize, ResponseWriter& w, Request& r) {
  std::shared_lock lock(store.mu);
  if (!requireOpenDB(store, w)) return;
  SearchInput in;
  in.kind = SearchKind::House;
  in.region = param(r, "region_code");
  in.city = param(r, "city_object_id");
  in.street = param(r, "street_object_id");
  in.name = param(r, "house_num");
  in.pageSize = houseSearchPageSize(maxPageSize);
  answerSearch(store, w, r, in);
}

}  // namespace vemora
