#pragma once
// One address row of the region database turned into a house in the ERP: its directory
// objects found or created, the house created (or recognised as existing), and, when asked,
// the building's coordinates written. Each row ends as a short status text.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "erp/erp_client.h"
#include "geocode/geocode_pause.h"

namespace vemora {

// One row of gar_data_erp; NULL reads as "".
struct erpRow {
  std::string ProvinceName;
  std::string DistrictName;
  std::string CityName;
  std::string AreaName;
  std::string StreetName;
  std::string HouseNum;
  std::string HouseAdd1;  // корпус, written to the ERP as "block"
  std::string HouseAdd2;  // строение, written to the ERP as "building"
  std::string HouseGUID;
};

// Row statuses; failures of a directory object or of the ERP are "Error: ..." texts.
inline constexpr std::string_view kStatusAdded = "Added";
inline constexpr std::string_view kStatusExists = "Exists";
inline constexpr std::string_view kStatusUnknown = "Unknown";
inline constexpr std::string_view kStatusSkipped = "Skipped (empty city or house number)";

struct geoPoint {
  double lat = 0;
  double lon = 0;
};

// The arguments of addAddress: names as stored in the region database.
struct houseAddress {
  std::string province;
  std::string district;
  std::string city;
  std::string area;
  std::string street;
  std::string houseNum;
  std::string block;
  std::string building;
  std::string guid;
  std::optional<geoPoint> coords;
  bool withPolygon = false;
};

// Writes one house. Its calls are not bound to any request: a row, once started, is
// finished even when the client that asked for it has gone away.
std::string addAddress(erpIntegrator& erp, const houseAddress& house);

struct rowResult {
  std::string status;
  std::string addr;  // display address, e.g. "Тверь, Ленина 5"
};

// One geocoder lookup of an address text followed by the geocoder's pause; the point
// when the lookup succeeded (a house, never a street's or a settlement's point).
using rowGeocoder = std::function<std::optional<geoPoint>(std::string_view query)>;
rowGeocoder appRowGeocoder(const App& app, geocodeSleeper sleep = {});

rowResult processOneRow(const rowGeocoder& geocode, erpIntegrator& erp, bool withCoordinates, bool withPolygon,
                        const erpRow& row);
rowResult processOneRow(const App& app, erpIntegrator& erp, bool withCoordinates, bool withPolygon,
                        const erpRow& row);

// Without the house-type words "двлд.", "влд." and "д." (exact, lower-case forms only).
std::string normalizeHouseNum(std::string_view houseNum);

// "lat,lon", or a closed square of half-side 0.0001° around the point as five points, its
// corners kept within ±90° and ±180°; every number in its shortest exact form, as a plain
// decimal (never an exponent).
std::string encodeBuildingCoordString(bool polygon, double lat, double lon);

}  // namespace vemora
