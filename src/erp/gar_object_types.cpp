/*
 * Learns the type of each settlement and street from gar_data_addr, notes which of them share a
 * name with another, and copies both facts onto address rows. One scan builds the lookup, annotate
 * then only searches it by identifier, and RegionObjectTypes keeps the result until the generation
 * changes.
 */
#include "erp/gar_object_types.h"

#include <map>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "erp/address_writer.h"

namespace vemora {
namespace {

// One row per house: a plain scan is read ten times faster than DISTINCT sorts it, and the
// rows of a street already seen are passed over on its id alone.
constexpr const char* kTypesStatement =
    "SELECT street_object_id, city_object_id, city_type_name, city_name, street_type_name, street_name"
    " FROM gar_data_addr";

std::string nameKey(const std::string& name) { return toLowerUnicode(trimSpace(name)); }

}  // namespace

std::expected<garObjectTypes, std::string> garObjectTypes::read(Connection& conn) {
  auto stmt = conn.prepare(kTypesStatement);
  if (!stmt) return std::unexpected(stmt.error());
  garObjectTypes types;
  // Own name → the objects that have it: a settlement across the region, a street within its
  // settlement.
  std::map<std::string, std::set<std::string>> cityIDsByName;
  // Keyed by settlement as well, so equally named streets in two settlements do not count as
  // shared.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> streetIDsByName;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::string streetID = stmt->columnText(0);
    // Rows without a street go on, since they may be the only ones naming their settlement.
    if (!streetID.empty() && types.streets_.contains(streetID)) continue;
    std::string cityID = stmt->columnText(1);
    // Only the first row of an identifier sets its type and enters its name in the index.
    if (!cityID.empty() && types.cities_.try_emplace(cityID, object{trimSpace(stmt->columnText(2))}).second) {
      cityIDsByName[nameKey(stmt->columnText(3))].insert(cityID);
    }
    if (!streetID.empty()) {
      types.streets_.try_emplace(streetID, object{trimSpace(stmt->columnText(4))});
      streetIDsByName[{cityID, nameKey(stmt->columnText(5))}].insert(streetID);
    }
  }
  // Identifiers "10" and "25" under one name are both marked; a set holding only "10" marks
  // nothing.
  auto markShared = [](auto& objects, const std::set<std::string>& ids) {
    if (ids.size() < 2) return;
    for (const std::string& id : ids) objects[id].nameShared = true;
  };
  for (const auto& [name, ids] : cityIDsByName) markShared(types.cities_, ids);
  for (const auto& [name, ids] : streetIDsByName) markShared(types.streets_, ids);
  return types;
}

// Rows whose identifiers are empty or unknown keep their fields as they were.
void garObjectTypes::annotate(std::vector<erpRow>& rows) const {
  for (erpRow& row : rows) {
    if (auto it = cities_.find(row.CityObjectID); it != cities_.end()) {
      row.CityTypeName = it->second.type;
      row.CityNameShared = it->second.nameShared;
    }
    if (auto it = streets_.find(row.StreetObjectID); it != streets_.end()) {
      row.StreetTypeName = it->second.type;
      row.StreetNameShared = it->second.nameShared;
    }
  }
}

std::expected<std::shared_ptr<const garObjectTypes>, std::string> RegionObjectTypes::of(
    Connection& conn, unsigned long long generation) {
  // Held during the scan too, so simultaneous callers wait for one read instead of each starting
  // their own.
  std::lock_guard lock(mu_);
  // known_ is needed because a null types_ is also a remembered result.
  if (known_ && generation_ == generation) return types_;
  auto types = garObjectTypes::read(conn);
  // SQLite reports an absent table or column as "no such table: …" or "no such column: …"; that is
  // remembered as null. Other errors leave the remembered state untouched, so the next call reads
  // again.
  if (!types && types.error().find("no such ") == std::string::npos) return std::unexpected(types.error());
  if (!types) logf("region file without settlement and street types: {}", types.error());
  types_ = types ? std::make_shared<const garObjectTypes>(std::move(*types)) : nullptr;
  generation_ = generation;
  known_ = true;
  return types_;
}

}  // namespace vemora
