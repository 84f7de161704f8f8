#pragma once
// Where the address listings read their rows: the open region database, the region index's
// order of its rows when one is ready, and the import names of the open file.
// Borrowed for one request, under the hold that keeps the database open (the region store's
// lock, for reading).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "query/import_cells.h"

namespace vemora {

// The import names of the open file, read on `conn` when not yet known.
using ImportNamesSource = std::function<std::expected<std::shared_ptr<const ImportNames>, std::string>(Connection& conn)>;

struct ListingSource {
  SqliteDB& db;
  // The rowids of gar_data_addr in house_object_id order, or null; valid while the database is open.
  const std::vector<uint32_t>* indexOrder = nullptr;
  ImportNamesSource names;
};

}  // namespace vemora
