#pragma once
// Reading address rows of relation gar_data_erp for the pushes: the nine columns in their
// fixed order, one page of the bulk push, one house of the single push.

#include <expected>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "erp/address_writer.h"

namespace vemora {

// The nine ERP columns under their result names, in the order scanERPRow reads them.
inline constexpr const char* kERPColumns =
    "province_name, COALESCE(district_name, municipal_district) AS district_name, "
    "COALESCE(locality_name, settlement_name, city_name) AS city_name, planning_structure AS area_name, "
    "street_name, housenum, house_add_num_1, house_add_num_2, house_object_guid";

// Where the row's settlement, street and house are in the register, read after kERPColumns.
inline constexpr const char* kERPPlaceColumns = "city_object_id, street_object_id, house_object_id";

// Reads the current result row of a statement over kERPColumns, and kERPPlaceColumns when the
// statement has them; NULL as "".
std::expected<erpRow, std::string> scanERPRow(const Statement& stmt);

// Rows of the bulk push, ordered by house identifier; an empty filter matches every row.
struct pushSelection {
  std::string regionCode;
  std::string cityObjectID;
  std::string streetObjectID;
};

inline constexpr long long kPushPageSize = 1000;

// At most kPushPageSize rows from `offset` on, all read before returning.
std::expected<std::vector<erpRow>, std::string> readPushPage(Connection& conn, const pushSelection& sel,
                                                             long long offset);

// How many rows the bulk push of `sel` would write (GET /api/push_count).
std::expected<long long, std::string> countPushRows(Connection& conn, const pushSelection& sel);

}  // namespace vemora
