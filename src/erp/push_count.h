#pragma once
// How many houses a bulk push of a scope writes (GET /api/push_count).
// Locking: called with the region store's lock held for reading and the region database
// open.

#include <expected>

#include "core/cancel.h"
#include "core/sqlite.h"
#include "erp/erp_rows.h"
#include "erp/push_refusal.h"

namespace vemora {

// A database that stayed busy for the whole wait is a passing state (Unavailable).
std::expected<long long, PushRefusal> countPushHouses(SqliteDB& db, const CancelToken* cancel,
                                                      const pushSelection& scope);

}  // namespace vemora
