#include "query/address_listing.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <shared_mutex>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/json_answer.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/text_forms.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"
#include "geocode/geocode_services.h"
#include "geocode/house_geocode_query.h"
#include "query/compact_rows.h"
#include "query/import_cells.h"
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
    "SELECT city_name, street_name, housenum, apartment_count, city_type_name, street_type_name, house_add_num_1, "
    "house_add_num_2, city_object_id, street_object_id, street_level, house_object_guid "
    "FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) "
    "AND (? = '' OR city_object_id = ?) "
    "AND (? = '' OR street_level = ?) "
    "AND (? = '' OR street_object_id = ?) "
    "ORDER BY house_object_id";

// The row values both answers read: what the address cells are made of, then what tells the
// row's settlement, street and house apart.
enum Read : size_t {
  kCity, kStreet, kHouse, kApartments, kCityType, kStreetType, kAddNum1, kAddNum2,
  kCityID, kStreetID, kStreetLevel, kHouseGUID
};
constexpr std::array<std::string_view, 12> kReadColumns = {
    "city_name", "street_name", "housenum", "apartment_count", "city_type_name", "street_type_name",
    "house_add_num_1", "house_add_num_2", "city_object_id", "street_object_id", "street_level", "house_object_guid"};

// What a listing keeps of a row: the four cells of both layouts, then (with coordinates) the
// seven parts of the geocoding query as the register writes them.
enum Kept : size_t { kCityCell, kStreetCell, kHouseCell, kApartmentsCell, kGeoCity, kGeoStreet, kGeoHouse,
                     kGeoCityType, kGeoStreetType, kGeoAddNum1, kGeoAddNum2 };
constexpr size_t kKeptCount = 11;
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

// The address cells of the listing's current row.
struct rowCells {
  std::string city, street, house;
};
rowCells cellsOf(const ImportNames& names, const ListingRows& row) {
  return {names.cityCell(row.text(kCityID), row.text(kCityType), row.text(kCity)),
          names.streetCell(row.text(kStreetID), row.text(kStreetLevel), row.text(kStreetType), row.text(kStreet)),
          importHouseCell(row.text(kHouse), row.text(kAddNum1), row.text(kAddNum2))};
}

// What the file holds, for its name: the settlement, the street and the house the filters
// chose, as the rows name them (by id when no row does); nothing for a whole region.
struct placeNames {
  std::vector<std::string> parts;
  bool named = false;
  void take(const AddrFilters& f, bool oneHouse, const rowCells& cells) {
    if (named) return;
    named = true;
    parts.clear();
    if (!f.city.empty() || !f.street.empty() || oneHouse) parts.push_back(cells.city);
    if (!f.street.empty() || oneHouse) parts.push_back(cells.street.empty() ? "без улицы" : cells.street);
    if (oneHouse) parts.push_back(cells.house);
  }
  void byIDs(const AddrFilters& f, const std::string& houseGuid) {
    if (named) return;
    if (!f.city.empty()) parts.push_back("нп " + f.city);
    if (!f.street.empty()) parts.push_back("улица " + f.street);
    if (!houseGuid.empty()) parts.push_back("дом " + houseGuid);
  }
};

// The answer's head: the file's name, how many rows it holds ("X-Row-Count": the page shows a
// long export's progress against it) and how many houses it leaves out and why
// ("X-Rows-Left-Out-Same-Address", "X-Rows-Left-Out-Incomplete"), the open region file
// ("X-Region-Opened").
void setCsvHeaders(App& app, ResponseWriter& w, std::string_view version, const std::vector<std::string>& place,
                   const ImportRowFilter& filter) {
  std::time_t now = std::time(nullptr);
  w.setHeader("Content-Type", "text/csv; charset=utf-8");
  w.setHeader("X-Row-Count", std::to_string(filter.kept()));
  w.setHeader("X-Rows-Left-Out-Same-Address", std::to_string(filter.sameAddress()));
  w.setHeader("X-Rows-Left-Out-Incomplete", std::to_string(filter.incomplete()));
  w.setHeader("X-Region-Opened", regionOpenedTag(app));
  w.setHeader("Content-Disposition", downloadDisposition(importFileName(version, place, fmt::localtime(now))));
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

using openListing = std::function<std::expected<ListingRows, std::string>()>;

// The simple export's CSV, streamed. A first reading of the rows decides which go into the
// file (and its name and row count, sent before the rows); the second writes them.
void streamExport(App& app, ResponseWriter& w, const ImportNames& names, const AddrFilters& filters,
                  const openListing& open) {
  ImportRowFilter filter;
  placeNames place;
  {
    auto listing = open();
    if (!listing) return writeError(w, 500, listing.error());
    for (;;) {
      auto more = listing->step();
      if (!more) return writeError(w, 500, more.error());
      if (!*more) break;
      rowCells cells = cellsOf(names, *listing);
      filter.add(cells.city, cells.street, cells.house, listing->text(kHouseGUID));
      place.take(filters, false, cells);
    }
  }
  filter.finish();
  place.byIDs(filters, "");
  auto listing = open();
  if (!listing) return writeError(w, 500, listing.error());

  setCsvHeaders(app, w, "", place.parts, filter);
  std::string out;
  out.reserve(kWriteChunk + 4096);
  out.append(kCsvBOM);
  static const std::array<std::string_view, 4> header = {"Населенный пункт", "Улица", "Здание", "Квартир"};
  appendCsvRecord(out, header);
  for (size_t ordinal = 0;; ++ordinal) {
    auto more = listing->step();
    if (!more) {
      w.write(out);
      out.clear();
      appendErrorAfterOutput(w, more.error());
      return;
    }
    if (!*more) break;
    if (!filter.keeps(ordinal)) continue;
    rowCells cells = cellsOf(names, *listing);
    std::array<std::string_view, 4> record = {cells.city, cells.street, cells.house, listing->text(kApartments)};
    appendCsvRecord(out, record);
    writeIfFull(w, out);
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

  AddrFilters filters = addrFilters(r);
  auto& [region, city, level, street] = filters;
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
  // Only the cells of the layout (and the parts of the geocoding query) are kept; which rows
  // go into the file is known once all are read.
  size_t kept = withCoords ? kKeptCount : kCellColumns;
  CompactRows rows(kept);
  ImportRowFilter filter;
  placeNames place;
  {
    auto lease = app.db->acquire(&r.cancel);
    if (!lease) {
      writeError(w, leaseFailureStatus(lease.error()), lease.error());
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
    auto listing = ListingRows::open(**lease, sql, binds, kReadColumns,
                                     wholeRegion ? listingOrderOf(app) : nullptr, &r.cancel);
    if (!listing) {
      writeError(w, 500, listing.error());
      return;
    }
    std::shared_ptr<const ImportNames> names;
    for (;;) {
      auto more = listing->step();
      if (!more) {
        writeError(w, 500, more.error());
        return;
      }
      if (!*more) break;
      // An unsupported version still runs the statement (its errors come first), but keeps nothing.
      if (!knownVersion) continue;
      if (!names) {
        // Read only once there is a row: its statement shares the listing's connection.
        auto known = importNamesOf(app, **lease);
        if (!known) {
          writeError(w, 500, known.error());
          return;
        }
        names = *known;
      }
      rowCells cells = cellsOf(*names, *listing);
      filter.add(cells.city, cells.street, cells.house, listing->text(kHouseGUID));
      place.take(filters, !houseGuid.empty(), cells);
      rows.add(cells.city);
      rows.add(cells.street);
      rows.add(cells.house);
      rows.add(listing->text(kApartments));
      if (withCoords) {
        for (Read part : {kCity, kStreet, kHouse, kCityType, kStreetType, kAddNum1, kAddNum2}) {
          rows.add(listing->text(part));
        }
      }
    }
  }
  if (!knownVersion) {
    writeError(w, 400, "Unsupported version");
    return;
  }
  filter.finish();
  place.byIDs(filters, houseGuid);

  const bool v319 = version == "3.19";
  std::vector<std::string_view> record(v319 ? kHeader319 : kHeader317);
  if (withCoords) record.push_back(v319 ? kCoordHeader319 : kCoordHeader317);
  setCsvHeaders(app, w, version, place.parts, filter);
  std::string out;
  out.reserve(kWriteChunk + 4096);
  out.append(kCsvBOM);
  appendCsvRecord(out, record);
  for (auto& cell : record) cell = {};

  std::array<std::string_view, kKeptCount> v;
  std::map<std::string, std::string> houseRow;
  std::string coords;
  // One run through the process's geocoder gates; the kept answers unless the request says not.
  geocodeRun geocoding(app.geocoding.get(), {.useCache = !parseBool(r.query("ignore_saved_coordinates")),
                                             .stop = [&r] { return r.cancel.cancelled(); }});
  CompactRows::Reader reader(rows);
  for (size_t ordinal = 0; reader.next(std::span(v.data(), kept)); ++ordinal) {
    if (!filter.keeps(ordinal)) continue;
    record[0] = v[kCityCell];
    record[1] = v[kStreetCell];
    record[2] = v[kHouseCell];
    record[5] = v[kApartmentsCell];
    if (withCoords) {
      // A client that has gone cannot receive the rows: stop geocoding for nobody.
      if (r.cancel.cancelled()) return;
      houseRow["city_type_name"] = v[kGeoCityType];
      houseRow["city_name"] = v[kGeoCity];
      houseRow["street_type_name"] = v[kGeoStreetType];
      houseRow["street_name"] = v[kGeoStreet];
      houseRow["housenum"] = v[kGeoHouse];
      houseRow["house_add_num_1"] = v[kGeoAddNum1];
      houseRow["house_add_num_2"] = v[kGeoAddNum2];
      long long asked = geocoding.calls();
      geocodeResult found = geocodeStreet(app, geocoding, buildHouseGeocodeQuery(houseRow), &r.cancel);
      if (auto cause = geocoding.stopCause()) {
        // The service refuses more: the file ends here with the cause, as a failed export does.
        logf("get_addr: geocoding stopped: {}", *cause);
        w.write(out);
        appendErrorAfterOutput(w, *cause);
        return;
      }
      coords = found.lat && found.lon ? formatCoordinateCell(*found.lat, *found.lon) : std::string();
      // An answer kept from an earlier run asked no service: there is nothing to pace.
      if (geocoding.calls() != asked) geocodeThrottlePause(app, sleepUntilCancelled(r.cancel));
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
  if (withCoords) logf("get_addr: geocoder calls {}, from cache {}", geocoding.calls(), geocoding.fromCache());
  if (held >= kTrimAfterBytes) {
    rows = CompactRows(0);
    releaseFreeHeapToOS();
  }
}

void handleExportAddrCSV(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;

  AddrFilters filters = addrFilters(r);
  const std::vector<uint32_t>* order = filters.city.empty() && filters.street.empty() ? listingOrderOf(app) : nullptr;
  {
    auto lease = app.db->acquire(&r.cancel);
    if (!lease) {
      writeError(w, leaseFailureStatus(lease.error()), lease.error());
      return;
    }
    auto names = importNamesOf(app, **lease);
    if (!names) {
      writeError(w, 500, names.error());
      return;
    }
    auto binds = filtersTwice({&filters.region, &filters.city, &filters.level, &filters.street});
    streamExport(app, w, **names, filters, [&]() {
      return ListingRows::open(**lease, kExportSelect, binds, kReadColumns, order, &r.cancel,
                               {.cacheBytes = kExportCacheBytes});
    });
  }
  // The larger page cache has gone back to its size: its memory goes back to the system.
  if (order) releaseFreeHeapToOS();
}

}  // namespace vemora
