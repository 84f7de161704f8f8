#include "query/listing_import.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "geocode/geocode_pause.h"
#include "geocode/house_geocode_query.h"
#include "core/csv_writer.h"
#include "query/listing_import_rows.h"

namespace vemora {

namespace {

// A listing that held more than this in memory gives the freed heap back afterwards.
constexpr size_t kTrimAfterBytes = 8u << 20;

const std::vector<std::string_view> kHeader317 = {"Населенный пункт", "Улица", "Здание",
                                                  "Подъездов",        "Этажей", "Квартир"};
const std::vector<std::string_view> kHeader319 = {
    "Населенный пункт", "Улица", "Здание", "Подъездов", "Этажей", "Квартир", "Отметка, что дом не подключен",
    "Тип здания", "Дополнительное поле-1 (ID)", "Дополнительное поле-1 (Данные)", "Дополнительное поле-2 (ID)",
    "Дополнительное поле-2 (Данные)"};
constexpr std::string_view kCoordHeader317 = "Координаты (центр)";
constexpr std::string_view kCoordHeader319 = "Координаты (Центральная точка)";

// The coordinate cell of a row's kept parts ("" when nothing was found), or why the run must
// ask no more.
std::expected<std::string, std::string> coordinateCell(std::span<const std::string_view> kept, geocodeRun& run,
                                                       const Geocoder& geocoder, const CancelToken& cancel) {
  const std::map<std::string, std::string> houseRow = {
      {"city_type_name", std::string(kept[kGeoCityType])},     {"city_name", std::string(kept[kGeoCity])},
      {"street_type_name", std::string(kept[kGeoStreetType])}, {"street_name", std::string(kept[kGeoStreet])},
      {"housenum", std::string(kept[kGeoHouse])},              {"house_add_num_1", std::string(kept[kGeoAddNum1])},
      {"house_add_num_2", std::string(kept[kGeoAddNum2])}};
  long long asked = run.calls();
  geocodeResult found = geocodeStreet(geocoder, run, buildHouseGeocodeQuery(houseRow), &cancel);
  if (auto cause = run.stopCause()) return std::unexpected(*cause);
  std::string cell = found.lat && found.lon ? formatCoordinateCell(*found.lat, *found.lon) : std::string();
  // An answer kept from an earlier run asked no service: there is nothing to pace.
  if (run.calls() != asked) geocodeThrottlePause(geocoder.config, sleepUntilCancelled(cancel));
  return cell;
}

// Writes the file of rows read; false when it ended early (the client gone, the geocoding
// stopped).
bool writeRows(const ImportRows& read, const ImportListingRequest& request, const Geocoder& geocoder, CsvSink& sink,
               const CancelToken& cancel) {
  const bool v319 = request.version == "3.19";
  const bool withCoords = request.withCoordinates;
  std::vector<std::string_view> record(v319 ? kHeader319 : kHeader317);
  if (withCoords) record.push_back(v319 ? kCoordHeader319 : kCoordHeader317);
  sink.begin({.version = request.version,
              .place = read.place.parts(),
              .rows = read.filter.kept(),
              .sameAddress = read.filter.sameAddress(),
              .incomplete = read.filter.incomplete()});
  std::string out;
  out.reserve(kCsvWriteChunk + 4096);
  out.append(kCsvBOM);
  appendCsvRecord(out, record);
  for (auto& cell : record) cell = {};

  std::array<std::string_view, kImportKeptCount> v;
  std::string coords;
  // One run through the process's geocoder gates; the kept answers unless the request says not.
  geocodeRun run(geocoder.services.get(),
                 {.useCache = request.useSavedCoordinates,
                  .stop = [&cancel] { return cancel.cancelled(); },
                  .waiting = {}});
  CompactRows::Reader reader(read.kept);
  for (size_t ordinal = 0; reader.next(std::span(v.data(), read.kept.fieldsPerRow())); ++ordinal) {
    if (!read.filter.keeps(ordinal)) continue;
    record[0] = v[kCityCell];
    record[1] = v[kStreetCell];
    record[2] = v[kHouseCell];
    record[5] = v[kApartmentsCell];
    if (withCoords) {
      // A client that has gone cannot receive the rows: stop geocoding for nobody.
      if (cancel.cancelled()) return false;
      auto cell = coordinateCell(v, run, geocoder, cancel);
      if (!cell) {
        // The service refuses more: the file ends here with the cause, as a failed export does.
        logf("get_addr: geocoding stopped: {}", cell.error());
        failCsv(sink, out, cell.error());
        return false;
      }
      coords = std::move(*cell);
      record.back() = coords;
    }
    appendCsvRecord(out, record);
    if (withCoords) {
      // Each geocoded row takes at least one pause: let it go out as soon as it is done.
      sink.write(out);
      out.clear();
      sink.flush();
    } else {
      writeIfFull(sink, out);
    }
  }
  finishCsv(sink, out);
  if (withCoords) logf("get_addr: geocoder calls {}, from cache {}", run.calls(), run.fromCache());
  return true;
}

}  // namespace

void writeImportListing(const ImportListingRequest& request, const ListingSource& source,
                        const Geocoder& geocoder, CsvSink& sink, const CancelToken& cancel) {
  if (request.withCoordinates) {
    auto ready = coordinatesGeocoderReady(geocoder.config);
    if (!ready.ready) return sink.refuse({503, ready.message});
  }
  auto read = readImportRows(request, source, cancel);
  if (!read) return sink.refuse(read.error());
  bool finished = writeRows(*read, request, geocoder, sink, cancel);
  if (finished && read->kept.bytesReserved() >= kTrimAfterBytes) {
    read->kept = CompactRows(0);
    releaseFreeHeapToOS();
  }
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

}  // namespace vemora
