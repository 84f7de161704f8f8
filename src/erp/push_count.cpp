/*
 * Borrows a connection, counts the scope's houses through it and turns failures into refusals.
 */
#include "erp/push_count.h"

namespace vemora {

std::expected<long long, PushRefusal> countPushHouses(SqliteDB& db, const CancelToken* cancel,
                                                      const pushSelection& scope) {
  using Kind = PushRefusal::Kind;
  auto lease = db.acquire(cancel);
  if (!lease) {
    // A busy database is told apart by its error text, so `acquire` must give exactly this
    // constant for it.
    Kind kind = lease.error() == kDatabaseBusyText ? Kind::Unavailable : Kind::Database;
    return std::unexpected(PushRefusal{kind, "Database error: " + lease.error()});
  }
  auto count = countPushRows(**lease, scope);
  if (!count) return std::unexpected(PushRefusal{Kind::Database, "Database error: " + count.error()});
  return *count;
}

}  // namespace vemora
