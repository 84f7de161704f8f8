/*
 * Puts one address row into the ERP as a house under its parents, with coordinates when wanted.
 * processOneRow trims and checks the row, asks the geocoder and hands the address to addAddress.
 * That resolves the parents from province down to street, each lookup narrowed by IDs found before
 * it, then creates the house or, when the ERP's refusal reads like a duplicate, looks for the one
 * it already has. Coordinates go last because they need the building ID. Failures come back as
 * status texts and notes rather than exceptions.
 */
#include "erp/address_writer.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/text_forms.h"
#include "erp/directory_objects.h"
#include "erp/erp_lists.h"
#include "geocode/answer_point.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"

namespace vemora {
namespace {

// The house's parents in the ERP, as far as they were resolved.
struct houseParents {
  std::string cityID;
  // Empty when the house names no area, or when the ERP refused to create it.
  std::string areaID;
  std::string streetID;
};

// A row that did not get through: its status, and the ERP's own words when the ERP refused it.
struct rowFailure {
  std::string status;
  std::string erpWords = {};
};

// "Error: City fail (ERP недоступен: …)"; "Cancelled" when no answer of the ERP stands behind it.
rowFailure failed(std::string_view what, const erpCallError& error) {
  if (error.unsent) return {std::string(kStatusCancelled), ""};
  // The ERP's words are kept only for a refused write; a failed lookup leaves them empty, so
  // addAddress does not record it as a refusal.
  return {fmt::format("Error: {} ({})", what, error.text), error.writeRefused ? error.text : ""};
}

directoryName registerDirectoryName(const registerName& n) {
  directoryIdentity bare = identityOfName(n.name);
  std::optional<directoryIdentity> fallback;
  // The bare name serves as a second identity only when it is not marked as shared; for a shared
  // name the type is what tells the objects apart.
  if (!n.nameShared) fallback = bare;
  return directoryName(identityOfTypedName(n.type, n.name), std::move(fallback));
}

// Resolves province, district, city, area and street, adding the objects it creates to
// `created`; the failure when a required one is missing or failed.
std::expected<houseParents, rowFailure> resolveParents(erpIntegrator& erp, const houseAddress& house,
                                                       std::vector<createdObject>& created) {
  directoryName province(house.province), district(house.district), area(house.area);
  directoryName city = registerDirectoryName(house.city), street = registerDirectoryName(house.street);

  if (province.identity.empty()) return std::unexpected(rowFailure{"Error: Province name is empty"});
  auto provinceID = getOrCreate(erp, nullptr, "province", province, {}, &created);
  if (!provinceID) return std::unexpected(failed("Province fail", provinceID.error()));

  // District and area are optional parents: the house goes on without one the ERP refused to
  // create, but not without one whose lookup failed, which may well be there.
  std::string districtID;
  if (!district.identity.empty()) {
    auto id = getOrCreate(erp, nullptr, "district", district, {{"province_id", *provinceID}}, &created);
    if (!id && !id.error().writeRefused) return std::unexpected(failed("District fail", id.error()));
    districtID = id.value_or("");
  }

  if (city.identity.empty()) return std::unexpected(rowFailure{"Error: City name is empty"});
  erpParams cityParents{{"province_id", *provinceID}};
  // Without a district the city is looked up under the province alone; an empty ID is never sent
  // as a parent.
  if (!districtID.empty()) cityParents["district_id"] = districtID;
  auto cityID = getOrCreate(erp, nullptr, "city", city, cityParents, &created);
  if (!cityID) return std::unexpected(failed("City fail", cityID.error()));
  houseParents p{*cityID, "", ""};

  if (!area.identity.empty()) {
    auto id = getOrCreate(erp, nullptr, "area", area, {{"city_id", p.cityID}}, &created);
    if (!id && !id.error().writeRefused) return std::unexpected(failed("Area fail", id.error()));
    p.areaID = id.value_or("");
  }

  if (!street.identity.empty()) {
    erpParams streetParents{{"city_id", p.cityID}};
    if (!p.areaID.empty()) streetParents["area_id"] = p.areaID;
    auto id = getOrCreate(erp, nullptr, "street", street, streetParents, &created);
    // A street that is named is required, unlike district and area: even a refused creation fails
    // the row, since the house would otherwise land directly under the area or city.
    if (!id) return std::unexpected(failed("Street creation failed", id.error()));
    p.streetID = *id;
  }
  return p;
}

struct houseNumbers {
  std::string number;    // without the house-type words
  std::string block;     // корпус
  std::string building;  // строение
};

// Creation and duplicate lookup both take their numbers from here, so a house is searched for
// under the same texts it was sent with.
houseNumbers numbersOf(const houseAddress& house) {
  return {normalizeHouseNum(house.houseNum), trimSpace(house.block), trimSpace(house.building)};
}

erpParams houseCreationParams(const houseAddress& house, const houseParents& p) {
  houseNumbers n = numbersOf(house);
  erpParams params{{"city_id", p.cityID}, {"number", n.number}};
  if (!p.areaID.empty()) params["area_id"] = p.areaID;
  if (!p.streetID.empty()) params["street_id"] = p.streetID;
  if (!isBlank(house.guid)) params["comment"] = "GAR house GUID: " + house.guid;
  if (!n.block.empty()) params["block"] = n.block;
  if (!n.building.empty()) params["building"] = n.building;
  return params;
}

bool sameText(const Json& item, std::string_view member, const std::string& wanted) {
  // Only the ERP's side is trimmed here, because the wanted text comes trimmed from numbersOf.
  // Case is ignored, so "12А" and "12а" are the same number.
  return toLowerUnicode(trimSpace(memberString(item, member))) == toLowerUnicode(wanted);
}

// The houses under the house's nearest parent with its number, корпус and строение.
std::expected<std::vector<Json>, erpCallError> sameHouses(erpIntegrator& erp, const houseAddress& house,
                                                          const houseParents& p) {
  // Only the nearest parent filters the list: with a street its ID alone is sent, and the city is
  // used just when there is neither street nor area.
  erpParams parent = !p.streetID.empty() ? erpParams{{"street_id", p.streetID}}
                     : !p.areaID.empty() ? erpParams{{"area_id", p.areaID}}
                                         : erpParams{{"city_id", p.cityID}};
  auto list = readWholeList(erp, nullptr, "get_house", parent, kERPListPageSize, &toItems);
  if (!list) return std::unexpected(list.error());
  // In a cut-off list a missing match proves nothing, so this is an error rather than "no such
  // house".
  if (list->truncated) {
    return std::unexpected(
        erpCallError{fmt::format("ERP не листает список домов дальше первых {} записей", kERPListPageSize)});
  }
  houseNumbers n = numbersOf(house);
  std::vector<Json> same;
  for (Json& item : list->items) {
    // Empty parts must match as well: house 5 without a корпус is not the same as house 5 with
    // корпус 2.
    if (sameText(item, "number", n.number) && sameText(item, "block", n.block) &&
        sameText(item, "building", n.building)) {
      same.push_back(std::move(item));
    }
  }
  return same;
}

struct creationOutcome {
  std::string status;
  std::string building;  // where to place coordinates; empty: nowhere
  std::string note;
  std::string erpWords;  // the ERP's refusal, when the row failed on it
  std::string previousCoordinates = {};  // of an existing house whose point is to be replaced
};


// A house the ERP refused: "Exists" when it lists exactly that house, else the refusal.
creationOutcome existingHouse(erpIntegrator& erp, const houseAddress& house, const houseParents& p,
                              const std::string& refusal) {
  auto same = sameHouses(erp, house, p);
  // The ERP answered the creation: with no lookup behind it, its refusal is what counts.
  if (!same && same.error().unsent) return {"Error: " + refusal, "", "", ""};
  if (!same) return {failed("House lookup failed", same.error()).status, "", "", ""};
  if (same->empty()) return {"Error: " + refusal, "", "", refusal};
  // With several equal houses nothing tells which one is meant, so the building stays empty and
  // addAddress writes no coordinates.
  if (same->size() > 1) {
    return {std::string(kStatusExists), "",
            fmt::format("координаты не записаны: в ERP {} дома с этим номером, корпусом и строением", same->size()), ""};
  }
  const Json& item = same->front();
  std::string building = erpIDMember(item, "building_id").value_or("");
  if (building.empty()) building = erpIDMember(item, "id").value_or("");
  // Asked in the point sense even when a polygon is to be written, so any non-empty coordinate
  // array counts as existing data and is kept unless overwriting is on.
  bool hasCoordinates = houseHasCoordinates(item, false);
  if (house.coords && !house.overwriteCoords && hasCoordinates) {
    return {std::string(kStatusExists), "", "координаты не записаны: в ERP уже заданы", ""};
  }
  // The building is returned even when there are no coordinates to write, as it is also reported
  // in the outcome. The old coordinates go along so that the caller can tell what was replaced.
  return {std::string(kStatusExists), building, "", "", hasCoordinates ? erpCoordinatesText(item) : ""};
}

bool readsAsDuplicate(const std::string& refusal) {
  std::string lowered = toLowerUnicode(refusal);
  // A loose match is enough: existingHouse then checks the ERP's list and lets the refusal stand
  // when the house is not in it.
  return lowered.find("exist") != std::string::npos || lowered.find("уже есть") != std::string::npos;
}

creationOutcome createHouse(erpIntegrator& erp, const houseAddress& house, const houseParents& p) {
  erpParams params = houseCreationParams(house, p);
  erpWriteOutcome written = erp.write(nullptr, "address", "add_house", params);
  if (written.unsent) return {std::string(kStatusCancelled), "", "", ""};
  if (!written.done()) logf("add_house fail params={}: {}", formatParamsV(params), written.failure);
  if (written.done()) {
    // Added only when the ERP names the new house.
    std::string id = erpIDMember(written.object, "Id").value_or("");
    // The write went through but the answer names no house, so the row is neither counted as added
    // nor given coordinates.
    if (id.empty()) return {std::string(kStatusUnknown), "", "", ""};
    std::string building = erpIDMember(written.object, "building_id").value_or("");
    // An answer without a building ID falls back to the house's own ID as the target for
    // coordinates, as existingHouse does.
    return {std::string(kStatusAdded), building.empty() ? id : building, "", ""};
  }
  std::string refusal = erpRefusalText(written.object);
  // With no refusal text there is nothing to show that the ERP turned the house down, so the
  // status is unknown rather than an error.
  if (refusal.empty()) return {std::string(kStatusUnknown), "", "", ""};
  if (readsAsDuplicate(refusal)) return existingHouse(erp, house, p, refusal);
  return {"Error: " + refusal, "", "", refusal};
}

// Writes the coordinates; a note when they could not be.
std::string writeCoordinates(erpIntegrator& erp, const houseAddress& house, const std::string& building) {
  // The caller must have checked that coords is set; addAddress does so before calling.
  const geoPoint& point = house.coords->point;
  erpParams coord{{"id", building}, {"coord", encodeBuildingCoordString(house.withPolygon, point.lat, point.lon)}};
  erpWriteOutcome written = erp.write(nullptr, "address", "edit_building_coord", coord);
  if (written.done()) return "";
  logf("edit_building_coord fail building_id={}: {}", building, written.failure);
  return "координаты не записаны: " + written.failure;
}

std::string displayAddress(const std::string& city, const std::string& area, const std::string& street,
                           const std::string& house) {
  std::string addr = city;
  if (!area.empty()) addr += ", " + area;
  if (!street.empty()) addr += ", " + street;
  return addr + " " + house;
}

// Joins the non-empty parts from the country down to the house. Province "Московская область",
// city "Подольск", street "Ленина", house "5" and HouseAdd1 "2" give "Россия, Московская область,
// Подольск, Ленина, д. 5, корп. 2".
std::string geocoderQuery(const erpRow& row, const std::string& city, const std::string& area,
                          const std::string& street, const std::string& house) {
  std::vector<std::string> parts{"Россия"};
  for (const std::string& part : {trimSpace(row.ProvinceName), trimSpace(row.DistrictName), city, area, street}) {
    if (!part.empty()) parts.push_back(part);
  }
  std::string housePart = "д. " + house;
  if (std::string block = trimSpace(row.HouseAdd1); !block.empty()) housePart += ", корп. " + block;
  if (std::string building = trimSpace(row.HouseAdd2); !building.empty()) housePart += ", стр. " + building;
  parts.push_back(housePart);
  std::string query;
  for (const auto& part : parts) query += (query.empty() ? "" : ", ") + part;
  return query;
}

void removeAll(std::string& text, std::string_view word) {
  // The search resumes at the place of the erasure, where the following text has moved up, so
  // adjacent repeats are found too. The word must not be empty: it would match at the same place
  // forever.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
}

}  // namespace

houseOutcome addAddress(erpIntegrator& erp, const houseAddress& house) {
  houseOutcome out;
  // The list of created objects is filled by reference, so parents created before a later step
  // failed are still reported in the outcome.
  auto parents = resolveParents(erp, house, out.writes.created);
  if (!parents) {
    if (!parents.error().erpWords.empty()) erp.failures().recordRowRefusal(parents.error().erpWords);
    out.status = parents.error().status;
    return out;
  }
  if (isBlank(house.houseNum)) {
    out.status = "Error: House number is empty";
    return out;
  }
  creationOutcome created = createHouse(erp, house, *parents);
  if (!created.erpWords.empty()) erp.failures().recordRowRefusal(created.erpWords);
  // Cancelled and unknown rows, and rows that failed on a lookup, are recorded neither as done nor
  // as refused.
  if (created.status == kStatusAdded || created.status == kStatusExists) erp.failures().recordRowDone();
  out.status = created.status;
  out.note = created.note;
  out.writes.buildingID = created.building;
  if (!created.building.empty() && house.coords) {
    // Overwriting the note loses nothing: an outcome that names a building carries no note of its
    // own.
    out.note = writeCoordinates(erp, house, created.building);
    // An empty note means the write succeeded; only then are the new and the replaced coordinates
    // reported as written.
    if (out.note.empty()) {
      out.writes.coordinates = house.coords;
      out.writes.previousCoordinates = created.previousCoordinates;
    }
  }
  return out;
}

rowGeocoder runRowGeocoder(const Geocoder& geocoder, geocodeRun& run, geocodeSleeper sleep) {
  // The geocoder and the run are held by reference and must outlive the returned function; the
  // sleeper is moved into it.
  return [&geocoder, &run, sleep = std::move(sleep)](std::string_view query) -> std::optional<geocodedPoint> {
    long long asked = run.calls();
    geocodeResult r = geocodeStreet(geocoder, run, query);
    // The pause follows only when the run's call count moved, so a query settled without a call
    // costs no waiting.
    if (run.calls() != asked) geocodeThrottlePause(geocoder.config, sleep);
    if (r.succeeded()) return geocodedPoint{{*r.lat, *r.lon}, r.source, r.precision};
    return std::nullopt;
  };
}

rowResult processOneRow(const rowGeocoder& geocode, erpIntegrator& erp, const pushOptions& options,
                        const erpRow& row) {
  std::string city = trimSpace(row.CityName);
  std::string house = trimSpace(row.HouseNum);
  // Rows without a city or house number end here, before anything is asked of the geocoder or the
  // ERP.
  if (city.empty() || house.empty()) return {std::string(kStatusSkipped), city, ""};
  std::string area = trimSpace(row.AreaName);
  std::string street = trimSpace(row.StreetName);
  // When area and street bear the same name, ignoring case, the street alone is kept; otherwise it
  // would be looked up beneath an area of its own name.
  if (!area.empty() && !street.empty() && toLowerUnicode(area) == toLowerUnicode(street)) area.clear();

  // The values are given by position, so their order matters. Area and street are the local
  // copies, so that an area cleared above stays cleared; the coordinates start out absent.
  houseAddress address{row.ProvinceName,
                       row.DistrictName,
                       {row.CityName, row.CityTypeName, row.CityNameShared},
                       area,
                       {street, row.StreetTypeName, row.StreetNameShared},
                       row.HouseNum,
                       row.HouseAdd1,
                       row.HouseAdd2,
                       row.HouseGUID,
                       std::nullopt,
                       options.withPolygon,
                       options.overwriteCoords};
  // A geocoder without an answer leaves the coordinates absent, and the house is still written.
  if (options.withCoordinates) address.coords = geocode(geocoderQuery(row, city, area, street, house));
  houseOutcome outcome = addAddress(erp, address);
  return {std::move(outcome.status), displayAddress(city, area, street, house), std::move(outcome.note),
          std::move(outcome.writes)};
}

bool houseHasCoordinates(const Json& house, bool withPolygon) {
  if (!house.is_object()) return false;
  auto coords = house.find("coordinates");
  if (coords == house.end()) return false;
  if (coords->is_array()) {
    if (coords->empty()) return false;
    if (!withPolygon) return true;
    const Json& first = coords->front();
    // Only a list of pairs counts as a polygon: [[55.7, 37.6], ...] does, while the flat point
    // [55.7, 37.6] does not, because its first element is a number.
    return first.is_array() && first.size() >= 2;
  }
  // A form this reader does not know ("55,37", an object ...) may well be a good point or
  // polygon: keep it rather than overwrite it. Only the forms of "nothing" are empty.
  switch (coords->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return coords->get<bool>();
    case Json::value_t::string:
      return !isBlank(coords->get_ref<const std::string&>());
    case Json::value_t::object:
      return !coords->empty();
    default:
      return true;
  }
}

std::string erpCoordinatesText(const Json& house) {
  auto coords = house.find("coordinates");
  if (coords == house.end() || coords->is_null()) return "";
  // A string is returned as it is, since dump() would put quotes around it; other forms are given
  // as JSON text.
  return coords->is_string() ? coords->get<std::string>() : coords->dump();
}

std::string normalizeHouseNum(std::string_view houseNum) {
  std::string number = trimSpace(houseNum);
  // The longest word goes first because it contains the others: taking "д." out of "двлд. 12"
  // first would leave "двл 12", whereas this order gives "12". Only these lower-case spellings are
  // removed.
  for (std::string_view word : {"двлд.", "влд.", "д."}) removeAll(number, word);
  return trimSpace(number);
}

std::string encodeBuildingCoordString(bool polygon, double lat, double lon) {
  // Plain decimals: the ERP reads "1e-05" as garbage.
  auto pair = [](double la, double lo) { return formatFloatPlain(la) + "," + formatFloatPlain(lo); };
  if (!polygon) return pair(lat, lon);
  constexpr double d = 0.0001;
  // A corner beyond a pole or the 180° line is pulled back onto it.
  auto corner = [&](double dLat, double dLon) {
    return pair(std::clamp(lat + dLat, -kLatitudeLimit, kLatitudeLimit),
                std::clamp(lon + dLon, -kLongitudeLimit, kLongitudeLimit));
  };
  // Five corners, the first repeated to close the ring: northwest, northeast, southeast,
  // southwest, northwest. Around 55.75,37.62 it starts 55.7501,37.6199, then 55.7501,37.6201,
  // making a square 0.0002 degrees on each side.
  return corner(d, -d) + "," + corner(d, d) + "," + corner(-d, d) + "," + corner(-d, -d) + "," + corner(d, -d);
}

}  // namespace vemora
