#pragma once
// The single-house push, as the erp subsystem runs it: the house the request names read from
// the region database, written into the ERP (geocoded first when coordinates are asked) under
// a journal run of its own, recorded, and the run ended.
// Locking: called with the region store's lock held for reading and the region database
// open; everything else it uses locks itself.

#include <expected>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "erp/address_writer.h"
#include "erp/push_refusal.h"
#include "erp/push_request.h"
#include "erp/push_services.h"

namespace vemora {

// The house the request names: by GUID, else by identifier, else by street and numbers, with
// its settlement's and street's type words. Refusals as the answer says them.
std::expected<erpRow, PushRefusal> readOneHouse(const PushServices& services, const CancelToken* cancel,
                                               const PushAddressRequest& req);

struct PushOneResult {
  long long runID = 0;
  rowResult row = {};     // the house's status, display address and note
  std::string kind = {};  // of the status: "Added", "Exists", "skipped" or "error"
  std::string houseGUID = {};
  std::optional<long long> fromCache = {};        // when coordinates were asked: lookups from the kept answers
  std::optional<std::string> geocoderError = {};  // the geocoder refused to answer: the house was not written
};

// The house's lookup and writes stop once `cancel` fires (the client has gone away).
std::expected<PushOneResult, PushRefusal> runPushOne(const PushServices& services, const CancelToken& cancel,
                                                     const PushAddressRequest& req);

}  // namespace vemora
