#pragma once
// One address row of the region database turned into a house in the ERP: its directory
// objects found or created, the house created (or recognised as existing), and, when asked,
// the building's coordinates written. Each row ends as a short status text, with a note when
// something the operator should know happened beside it (coordinates kept or not written).
// A house the ERP refuses is "Exists" only when the ERP lists exactly one house of its
// number, корпус and строение under its parent; coordinates go only to that one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erp/directory_objects.h"
#include "erp/erp_client.h"
#include "geocode/geocode_pause.h"
#include "geocode/geocode_services.h"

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
  std::string HouseObjectID = {};
  // Where the row's settlement and street are in the register, and what gar_object_types.h
  // knows of them: their type words ("" when unknown) and whether another object has the same
  // own name.
  std::string CityObjectID = {};
  std::string StreetObjectID = {};
  std::string CityTypeName = {};
  std::string StreetTypeName = {};
  bool CityNameShared = false;
  bool StreetNameShared = false;
};

// Row statuses; failures of a directory object or of the ERP are "Error: ..." texts. A row
// whose failing call was never answered (the run stopped or was cancelled first) is
// "Cancelled": the ERP has nothing to count for it.
inline constexpr std::string_view kStatusAdded = "Added";
inline constexpr std::string_view kStatusExists = "Exists";
inline constexpr std::string_view kStatusUnknown = "Unknown";
inline constexpr std::string_view kStatusSkipped = "Skipped (empty city or house number)";
inline constexpr std::string_view kStatusCancelled = "Cancelled";

struct geoPoint {
  double lat = 0;
  double lon = 0;
};

// A point the geocoder found for a house: the service that found it and the level it named.
struct geocodedPoint {
  geoPoint point;
  std::string geocoder;   // "osm" or "yandex"
  std::string precision;  // placeLevelCode
};

// What one row wrote into the ERP besides its status, for the journal of writes.
struct rowWrites {
  std::string buildingID;              // the ERP's building of the house; "" when unknown
  std::vector<createdObject> created;  // directory objects this row created
  std::optional<geocodedPoint> coordinates;  // the point written, once the ERP said it took it
  std::string previousCoordinates;     // what the ERP had for the building, when it said so
};

// A settlement's or a street's name as the register keeps it: its own name, its type word
// apart ("" when unknown), and whether another object of its place has the same own name.
struct registerName {
  std::string name;
  std::string type;
  bool nameShared = false;
};

// The arguments of addAddress: names as stored in the region database.
struct houseAddress {
  std::string province;
  std::string district;
  registerName city;
  std::string area;
  registerName street;
  std::string houseNum;
  std::string block;
  std::string building;
  std::string guid;
  std::optional<geocodedPoint> coords;
  bool withPolygon = false;
  bool overwriteCoords = false;  // replace a point the ERP already has for the house
};

struct houseOutcome {
  std::string status;
  std::string note;  // for the operator, e.g. "координаты не записаны: в ERP уже заданы"
  rowWrites writes = {};
};

// Writes one house. Its calls are not bound to any request, but stop once the integrator says
// the run is stopped (erpIntegrator::stopSendingWhen).
houseOutcome addAddress(erpIntegrator& erp, const houseAddress& house);

struct rowResult {
  std::string status;
  std::string addr;  // display address, e.g. "Тверь, Ленина 5"
  std::string note;
  rowWrites writes = {};
};

// One geocoder lookup of an address text followed by the geocoder's pause; the point
// when the lookup succeeded (a house, never a street's or a settlement's point).
using rowGeocoder = std::function<std::optional<geocodedPoint>(std::string_view query)>;
// Lookups through `run` (which must outlive it): an answer kept from an earlier run asks no
// service and takes no pause; once a service refused more, no row is geocoded.
rowGeocoder runRowGeocoder(const Geocoder& geocoder, geocodeRun& run, geocodeSleeper sleep = {});

// What a push asks of every row.
struct pushOptions {
  bool withCoordinates = false;
  bool withPolygon = false;
  bool overwriteCoords = false;
  bool ignoreSavedCoordinates = false;  // ask the geocoder again, not the kept answers
};

rowResult processOneRow(const rowGeocoder& geocode, erpIntegrator& erp, const pushOptions& options,
                        const erpRow& row);

// "coordinates" is a non-empty array and, when a polygon is wanted, its first element is an
// array of at least two elements; or it holds anything else that is not empty (not null,
// false, blank text or {}), in a form that is not read and so never overwritten.
bool houseHasCoordinates(const Json& house, bool withPolygon);

// A house's "coordinates" as the ERP listed them: a text as it stands, anything else as JSON;
// "" when it has none.
std::string erpCoordinatesText(const Json& house);

// Without the house-type words "двлд.", "влд." and "д." (exact, lower-case forms only).
std::string normalizeHouseNum(std::string_view houseNum);

// "lat,lon", or a closed square of half-side 0.0001° around the point as five points, its
// corners kept within ±90° and ±180°; every number in its shortest exact form, as a plain
// decimal (never an exponent).
std::string encodeBuildingCoordString(bool polygon, double lat, double lon);

}  // namespace vemora
