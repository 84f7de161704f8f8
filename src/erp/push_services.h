#pragma once
// What the pushes work with: the open region database, the journal of ERP writes, the
// outbound client, the geocoder and the cancel flags of the pushes' keys.
// Locking: `db`, `dbGeneration` and `regionFile` stay valid only while the caller holds the
// region store's lock for reading (regions/region_store.h); everything else locks itself.

#include <string>

#include "core/http_client.h"
#include "core/sqlite.h"
#include "erp/cancel_flags.h"
#include "erp/gar_object_types.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"

namespace vemora {

struct PushServices {
  SqliteDB& db;                     // the open region database
  unsigned long long dbGeneration;  // its opening, for the type words kept of it
  const std::string& regionFile;    // its path, for the journal's runs
  RegionObjectTypes& types;
  WriteJournal& journal;
  const HttpClient& client;         // the ERP's requests
  const Geocoder& geocoder;
  PushCancelFlags& cancels;
};

}  // namespace vemora
