#include "erp/address_writer.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/text_forms.h"
#include "erp/directory_objects.h"
#include "geocode/answer_point.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"

namespace vemora {
namespace {

// The house's parents in the ERP, as far as they were resolved.
struct houseParents {
  std::string cityID;
  std::string areaID;
  std::string streetID;
};

// Resolves province, district, city, area and street; a status text when a required one
// is missing or failed.
std::expected<houseParents, std::string> resolveParents(erpIntegrator& erp, const houseAddress& house) {
  std::string province = normalizeName(house.province);
  std::string district = normalizeName(house.district);
  std::string city = normalizeName(house.city);
  std::string area = normalizeName(house.area);
  std::string street = normalizeName(house.street);

  if (province.empty()) return std::unexpected("Error: Province name is empty");
  std::string provinceID = getOrCreate(erp, nullptr, "province", province, {});
  if (provinceID.empty()) return std::unexpected("Error: Province fail");

  std::string districtID;
  if (!district.empty()) districtID = getOrCreate(erp, nullptr, "district", district, {{"province_id", provinceID}});

  if (city.empty()) return std::unexpected("Error: City name is empty");
  erpParams cityParents{{"province_id", provinceID}};
  if (!districtID.empty()) cityParents["district_id"] = districtID;
  houseParents p;
  p.cityID = getOrCreate(erp, nullptr, "city", city, cityParents);
  if (p.cityID.empty()) return std::unexpected("Error: City fail");

  if (!area.empty()) p.areaID = getOrCreate(erp, nullptr, "area", area, {{"city_id", p.cityID}});

  if (!street.empty()) {
    erpParams streetParents{{"city_id", p.cityID}};
    if (!p.areaID.empty()) streetParents["area_id"] = p.areaID;
    p.streetID = getOrCreate(erp, nullptr, "street", street, streetParents);
    if (p.streetID.empty()) return std::unexpected("Error: Street creation failed");
  }
  return p;
}

erpParams houseCreationParams(const houseAddress& house, const houseParents& p) {
  erpParams params{{"city_id", p.cityID}, {"number", normalizeHouseNum(house.houseNum)}};
  if (!p.areaID.empty()) params["area_id"] = p.areaID;
  if (!p.streetID.empty()) params["street_id"] = p.streetID;
  if (!isBlank(house.guid)) params["comment"] = "GAR house GUID: " + house.guid;
  if (std::string block = trimSpace(house.block); !block.empty()) params["block"] = block;
  if (std::string building = trimSpace(house.building); !building.empty()) params["building"] = building;
  return params;
}

// The building of a house the ERP already has: the first house under its nearest parent
// with the same number and block.
std::string existingBuilding(erpIntegrator& erp, const houseAddress& house, const houseParents& p) {
  erpParams parent = !p.streetID.empty() ? erpParams{{"street_id", p.streetID}}
                     : !p.areaID.empty() ? erpParams{{"area_id", p.areaID}}
                                         : erpParams{{"city_id", p.cityID}};
  std::string number = toLowerUnicode(normalizeHouseNum(house.houseNum));
  std::string block = toLowerUnicode(trimSpace(house.block));
  for (const Json& item : toItems(erp.apiCall(nullptr, "address", "get_house", parent))) {
    if (toLowerUnicode(trimSpace(memberString(item, "number"))) != number) continue;
    if (toLowerUnicode(trimSpace(memberString(item, "block"))) != block) continue;
    std::string building = erpIDMember(item, "building_id").value_or("");
    return building.empty() ? erpIDMember(item, "id").value_or("") : building;
  }
  return "";
}

struct creationOutcome {
  std::string status;
  std::string building;  // where to place coordinates; empty: nowhere
};

creationOutcome createHouse(erpIntegrator& erp, const houseAddress& house, const houseParents& p) {
  erpParams params = houseCreationParams(house, p);
  erpWriteOutcome written = erp.write(nullptr, "address", "add_house", params);
  if (!written.done()) logf("add_house fail params={}: {}", formatParamsV(params), written.failure);
  if (written.done()) {
    // Added only when the ERP names the new house.
    std::string id = erpIDMember(written.object, "Id").value_or("");
    if (id.empty()) return {std::string(kStatusUnknown), ""};
    std::string building = erpIDMember(written.object, "building_id").value_or("");
    return {std::string(kStatusAdded), building.empty() ? id : building};
  }
  std::string refusal = erpRefusalText(written.object);
  std::string lowered = toLowerUnicode(refusal);
  if (lowered.empty()) return {std::string(kStatusUnknown), ""};
  if (lowered.find("exist") != std::string::npos || lowered.find("уже есть") != std::string::npos) {
    return {std::string(kStatusExists), existingBuilding(erp, house, p)};
  }
  return {"Error: " + refusal, ""};
}

std::string displayAddress(const std::string& city, const std::string& area, const std::string& street,
                           const std::string& house) {
  std::string addr = city;
  if (!area.empty()) addr += ", " + area;
  if (!street.empty()) addr += ", " + street;
  return addr + " " + house;
}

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
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
}

}  // namespace

std::string addAddress(erpIntegrator& erp, const houseAddress& house) {
  auto parents = resolveParents(erp, house);
  if (!parents) return parents.error();
  if (isBlank(house.houseNum)) return "Error: House number is empty";
  creationOutcome created = createHouse(erp, house, *parents);
  if (!created.building.empty() && house.coords) {
    erpParams coord{{"id", created.building},
                    {"coord", encodeBuildingCoordString(house.withPolygon, house.coords->lat, house.coords->lon)}};
    erpWriteOutcome written = erp.write(nullptr, "address", "edit_building_coord", coord);
    if (!written.done()) logf("edit_building_coord fail building_id={}: {}", created.building, written.failure);
  }
  return created.status;
}

rowGeocoder appRowGeocoder(const App& app, geocodeSleeper sleep) {
  return [&app, sleep = std::move(sleep)](std::string_view query) -> std::optional<geoPoint> {
    geocodeResult r = geocodeStreet(app, query);
    geocodeThrottlePause(app, sleep);
    if (r.succeeded()) return geoPoint{*r.lat, *r.lon};
    return std::nullopt;
  };
}

rowResult processOneRow(const rowGeocoder& geocode, erpIntegrator& erp, bool withCoordinates, bool withPolygon,
                        const erpRow& row) {
  std::string city = trimSpace(row.CityName);
  std::string house = trimSpace(row.HouseNum);
  if (city.empty() || house.empty()) return {std::string(kStatusSkipped), city};
  std::string area = trimSpace(row.AreaName);
  std::string street = trimSpace(row.StreetName);
  if (!area.empty() && !street.empty() && toLowerUnicode(area) == toLowerUnicode(street)) area.clear();

  houseAddress address{row.ProvinceName, row.DistrictName, row.CityName, area, street,
                       row.HouseNum, row.HouseAdd1, row.HouseAdd2, row.HouseGUID, std::nullopt, withPolygon};
  if (withCoordinates) address.coords = geocode(geocoderQuery(row, city, area, street, house));
  return {addAddress(erp, address), displayAddress(city, area, street, house)};
}

rowResult processOneRow(const App& app, erpIntegrator& erp, bool withCoordinates, bool withPolygon,
                        const erpRow& row) {
  return processOneRow(appRowGeocoder(app), erp, withCoordinates, withPolygon, row);
}

std::string normalizeHouseNum(std::string_view houseNum) {
  std::string number = trimSpace(houseNum);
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
  return corner(d, -d) + "," + corner(d, d) + "," + corner(-d, d) + "," + corner(-d, -d) + "," + corner(d, -d);
}

}  // namespace vemora
