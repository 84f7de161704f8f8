#include "query/address_listing.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <shared_mutex>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/json_answer.h"
#include "core/json_writer.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/text_forms.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"
#include "geocode/house_geocode_query.h"
#include "query/compact_rows.h"
#include "query/csv_writer.h"
#include "query/listing_rows.h"
#include "query/region_index_keeper.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

// Output is handed to the response in pieces of about this size.
constexpr size_t kWriteChunk = 60 * 1024;
// The page cache of the connection that serves an export in the index's order. The listing
// keeps every row in memory before it answers, so it leaves the cache as it is; the export
// streams and spends this on reading (and decrypting) fewer pages twice.
constexpr size_t kExportCacheBytes = 24u << 20;
// A listing that held more than this in memory gives the freed heap back afterwards.
constexpr size_t kTrimAfterBytes = 8u << 20;

constexpr std::string_view kListingSelect =
    "SELECT post_index, region_code, city_object_id, city_object_guid, city_type_name, city_name, "
    "city_level_name, street_object_id, street_object_guid, street_type_name, street_name, street_level, "
    "street_level_name, house_object_id, house_object_guid, house_type_name, house_type_short_name, housenum, "
    "house_add_num_1, house_add_num_2, house_active, apartment_type_short_name, apartment_number, "
    "apartment_count "
    "FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) "
    "AND (? = '' OR city_object_id = ?) "
    "AND (? = '' OR street_level = ?) "
    "AND (? = '' OR street_object_id = ?) "
    "AND (? = '' OR house_object_guid = ?) "
    "ORDER BY house_object_id";

constexpr std::string_view kExportSelect =
    "SELECT city_name, street_name, housenum, apartment_count "
    "FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) "
    "AND (? = '' OR city_object_id = ?) "
    "AND (? = '' OR street_level = ?) "
    "AND (? = '' OR street_object_id = ?) "
    "ORDER BY house_object_id";
constexpr std::array<std::string_view, 4> kExportColumns = {"city_name", "street_name", "housenum", "apartment_count"};

// The row values a listing keeps: the four cells of both layouts, then the four further
// parts of the geocoding query (kept only when coordinates are on).
enum Kept : size_t { kCity, kStreet, kHouse, kApartments, kCityType, kStreetType, kAddNum1, kAddNum2 };
constexpr size_t kKeptCount = 8;
constexpr std::array<std::string_view, kKeptCount> kKeptColumns = {
    "city_name", "street_name", "housenum", "apartment_count",
    "city_type_name", "street_type_name", "house_add_num_1", "house_add_num_2"};
constexpr size_t kCellColumns = 4;

const std::vector<std::string_view> kHeader317 = {"Населенный пункт", "Улица", "Здание",
                                                  "Подъездов",        "Этажей", "Квартир"};
const std::vector<std::string_view> kHeader319 = {
    "Населенный пункт", "Улица", "Здание", "Подъездов", "Этажей", "Квартир", "Отметка, что дом не подключен",
    "Тип здания", "Дополнительное поле-1 (ID)", "Дополнительное поле-1 (Данные)", "Дополнительное поле-2 (ID)",
    "Дополнительное поле-2 (Данные)"};
constexpr std::string_view kCoordHeader317 = "Координаты (центр)";
constexpr std::string_view kCoordHeader319 = "Координаты (Центральная точка)";

std::string param(const Request& r, std::string_view name) { return trimSpace(r.query(name)); }

// The filters the listing and the export share.
struct AddrFilters {
  std::string region, city, level, street;
};
AddrFilters addrFilters(const Request& r) {
  return {param(r, "region_code"), param(r, "city_object_id"), param(r, "street_level"), param(r, "street_object_id")};
}

// Each filter value is bound twice: "(? = '' OR column = ?)".
std::vector<ListingRows::Bind> filtersTwice(std::initializer_list<const std::string*> filters) {
  std::vector<ListingRows::Bind> binds;
  for (const std::string* f : filters) {
    binds.push_back(*f);
    binds.push_back(*f);
  }
  return binds;
}

// The rowids of the open region in listing order, when its index holds them.
const std::vector<uint32_t>* listingOrderOf(const App& app) {
  auto index = readyRegionIndex(app);
  // The keeper holds the index as long as the database stays open, which dbMu ensures.
  return index ? index->listingOrder() : nullptr;
}

// `rowCount`, when known (not negative), goes out as "X-Row-Count": the page shows a long
// export's progress against it.
void setCsvHeaders(ResponseWriter& w, std::string_view version, long long rowCount = -1) {
  std::time_t now = std::time(nullptr);
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  if (rowCount >= 0) w.setHeader("X-Row-Count", std::to_string(rowCount));
  w.setHeader("Content-Disposition", "attachment; filename=" + quoteText(csvDownloadFileName(version, fmt::localtime(now))));
  w.writeHeader(200);
}

// After output has begun an error can only follow the bytes already sent.
void appendErrorAfterOutput(ResponseWriter& w, std::string_view message) {
  w.write(encodeJSON(Json{{"error", std::string(message)}}) + "\n");
}

// Hands full pieces of `out` to the response.
void writeIfFull(ResponseWriter& w, std::string& out) {
  if (out.size() >= kWriteChunk) {
    w.write(out);
    out.clear();
  }
}

// The end of a CSV answer: the rest goes out; a connection that failed on the way is
// noticed here, and the error is appended (it cannot reach the client any more).
void finishCsv(ResponseWriter& w, std::string& out) {
  bool ok = w.write(out);
  out.clear();
  if (w.headSent()) ok = w.flush() && ok;
  if (!ok || w.clientGone()) appendErrorAfterOutput(w, "write: connection lost");
}

// The simple export's CSV from `listing`, streamed.
void streamExport(ResponseWriter& w, ListingRows& listing) {
  // The statement's first step belongs to running it: its failure is still a clean 500.
  auto more = listing.step();
  if (!more) {
    writeError(w, 500, more.error());
    return;
  }

  setCsvHeaders(w, "");
  std::string out;
  out.reserve(kWriteChunk + 4096);
  out.append(kCsvBOM);
  static const std::array<std::string_view, 4> header = {"Населенный пункт", "Улица", "Здание", "Квартир"};
  appendCsvRecord(out, header);
  std::array<std::string_view, 4> record;
  while (*more) {
    for (size_t i = 0; i < record.size(); ++i) record[i] = listing.text(i);
    appendCsvRecord(out, record);
    writeIfFull(w, out);
    more = listing.step();
    if (!more) {
      w.write(out);
      out.clear();
      appendErrorAfterOutput(w, more.error());
      return;
    }
  }
  finishCsv(w, out);
}

}  // namespace

std::string csvDownloadFileName(std::string_view version, const std::tm& t) {
  std::string name = "addresses_";
  if (!version.empty()) {
    name.append(version);
    name.push_back('_');
  }
  name += fmt::format("{:04d}-{:02d}-{:02d}-{:02d}-{:02d}-{:02d}.csv", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

std::string formatCoordinateCell(double lat, double lon) {
  auto one = [](double v) -> std::string {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.7f", v);
    return buf;
  };
  return one(lat) + "," + one(lon);
}

void handleGetAddr(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;

  auto [region, city, level, street] = addrFilters(r);
  std::string houseGuid = param(r, "house_object_guid");
  std::string version = param(r, "version");
  if (version.empty()) version = "3.17";
  long long limit = getIntParam(r, "limit", 5000);
  long long offset = getIntParam(r, "offset", 0);
  bool paged = !param(r, "limit").empty() || !param(r, "offset").empty();
  long long pageSize = limit <= 0 ? 1 : std::min(limit, app.maxPageSize);
  if (offset < 0) offset = 0;

  bool withCoords = parseBool(r.query("with_coordinates")) && !street.empty();
  if (withCoords) {
    auto ready = coordinatesGeocoderReady(app);
    if (!ready.ready) {
      writeError(w, 503, ready.message);
      return;
    }
  }
  bool knownVersion = version == "3.17" || version == "3.19";

  // Read the whole result before the first byte, so that a database error is a clean 500.
  // Only the values the layout (and the geocoding query) uses are kept.
  size_t kept = withCoords ? kKeptCount : kCellColumns;
  CompactRows rows(kept);
  {
    auto lease = app.db->acquire(&r.cancel);
    if (!lease) {
      writeError(w, 500, lease.error());
      return;
    }
    std::string sql(kListingSelect);
    auto binds = filtersTwice({&region, &city, &level, &street, &houseGuid});
    if (paged) {
      sql += " LIMIT ? OFFSET ?";
      binds.insert(binds.end(), {pageSize, offset});
    }
    // A page keeps only its rows in the database's sorter, and a settlement or street filter
    // few; the index's order serves listings of a whole region.
    bool wholeRegion = !paged && city.empty() && street.empty() && houseGuid.empty();
    auto listing = ListingRows::open(**lease, sql, binds, std::span(kKeptColumns.data(), kept),
                                     wholeRegion ? listingOrderOf(app) : nullptr, &r.cancel);
    if (!listing) {
      writeError(w, 500, listing.error());
      return;
    }
    for (;;) {
      auto more = listing->step();
      if (!more) {
        writeError(w, 500, more.error());
        return;
      }
      if (!*more) break;
      // An unsupported version still runs the statement (its errors come first), but keeps nothing.
      if (!knownVersion) continue;
      for (size_t k = 0; k < kept; ++k) rows.add(listing->text(k));
    }
  }
  if (!knownVersion) {
    writeError(w, 400, "Unsupported version");
    return;
  }

  const bool v319 = version == "3.19";
  std::vector<std::string_view> record(v319 ? kHeader319 : kHeader317);
  if (withCoords) record.push_back(v319 ? kCoordHeader319 : kCoordHeader317);
  setCsvHeaders(w, version, static_cast<long long>(rows.rows()));
  std::string out;
  out.reserve(kWriteChunk + 4096);
  out.append(kCsvBOM);
  appendCsvRecord(out, record);
  for (auto& cell : record) cell = {};

  std::array<std::string_view, kKeptCount> v;
  std::map<std::string, std::string> houseRow;
  std::string coords;
  CompactRows::Reader reader(rows);
  while (reader.next(std::span(v.data(), kept))) {
    record[0] = v[kCity];
    record[1] = v[kStreet];
    record[2] = v[kHouse];
    record[5] = v[kApartments];
    if (withCoords) {
      // A client that has gone cannot receive the rows: stop geocoding for nobody.
      if (r.cancel.cancelled()) return;
      houseRow["city_type_name"] = v[kCityType];
      houseRow["city_name"] = v[kCity];
      houseRow["street_type_name"] = v[kStreetType];
      houseRow["street_name"] = v[kStreet];
      houseRow["housenum"] = v[kHouse];
      houseRow["house_add_num_1"] = v[kAddNum1];
      houseRow["house_add_num_2"] = v[kAddNum2];
      geocodeResult found = geocodeStreet(app, buildHouseGeocodeQuery(houseRow), &r.cancel);
      coords = found.lat && found.lon ? formatCoordinateCell(*found.lat, *found.lon) : std::string();
      geocodeThrottlePause(app, sleepUntilCancelled(r.cancel));
      record.back() = coords;
    }
    appendCsvRecord(out, record);
    if (withCoords) {
      // Each geocoded row takes at least one pause: let it go out as soon as it is done.
      w.write(out);
      out.clear();
      w.flush();
    } else {
      writeIfFull(w, out);
    }
  }
  size_t held = rows.bytesReserved();
  finishCsv(w, out);
  if (held >= kTrimAfterBytes) {
    rows = CompactRows(0);
    releaseFreeHeapToOS();
  }
}

void handleExportAddrCSV(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;

  auto [region, city, level, street] = addrFilters(r);
  const std::vector<uint32_t>* order = city.empty() && street.empty() ? listingOrderOf(app) : nullptr;
  {
    auto lease = app.db->acquire(&r.cancel);
    if (!lease) {
      writeError(w, 500, lease.error());
      return;
    }
    auto listing = ListingRows::open(**lease, kExportSelect, filtersTwice({&region, &city, &level, &street}),
                                     kExportColumns, order, &r.cancel, {.cacheBytes = kExportCacheBytes});
    if (!listing) {
      writeError(w, 500, listing.error());
      return;
    }
    streamExport(w, *listing);
  }
  // The larger page cache has gone back to its size: its memory goes back to the system.
  if (order) releaseFreeHeapToOS();
}

}  // namespace vemora
