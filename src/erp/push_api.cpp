/*
 * Each handler decodes its request, runs the matching operation and encodes the outcome; a step
 * that fails writes its refusal and ends the request. Handlers that use the region database hold
 * the store's shared lock until the answer is written, which keeps out anyone who needs it
 * exclusively. Progress and cancel work from the key alone and do not take that lock, so a running
 * page does not hold them back through it.
 */
#include "erp/push_api.h"

#include <shared_mutex>

#include "core/json_answer.h"
#include "erp/cancel_flags.h"
#include "erp/push_answer.h"
#include "erp/push_count.h"
#include "erp/push_one_run.h"
#include "erp/push_request.h"
#include "erp/push_run.h"
#include "regions/region_database.h"

namespace vemora {
namespace {

// What the pushes work with; valid while the region store's lock is held for reading and a
// database is open.
PushServices pushServicesOf(const PushEndpointServices& services) {
  const RegionStore& regions = services.regions;
  return PushServices{.db = *regions.db,
                      .dbGeneration = regions.generation,
                      .regionFile = regions.sqlitePath,
                      .types = services.types,
                      .journal = services.journal,
                      .client = services.client,
                      .geocoder = services.geocoder,
                      .cancels = services.cancels};
}

}  // namespace

void handlePushToERP(const PushEndpointServices& services, PushProgressRegistry& progress, ResponseWriter& w,
                     Request& r) {
  // The lock must come before the open check, or the database could be closed between the check
  // and its use.
  std::shared_lock dbLock(services.regions.mu);
  if (!requireOpenDB(services.regions, w)) return;
  auto req = decodePushPageRequest(r);
  if (!req) return writeRefusal(w, req.error());
  // `*req` is moved from here and must not be read afterwards.
  auto page = runPushPage(pushServicesOf(services), progress, r.cancel, std::move(*req));
  if (!page) return writeRefusal(w, page.error());
  writeJSON(w, 200, encodePushPage(*page));
}

void handlePushCount(const RegionStore& regions, ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(regions.mu);
  if (!requireOpenDB(regions, w)) return;
  auto scope = decodePushCountQuery(r);
  if (!scope) return writeRefusal(w, scope.error());
  auto count = countPushHouses(*regions.db, &r.cancel, *scope);
  if (!count) return writeRefusal(w, count.error());
  writeJSON(w, 200, encodePushCount(*count));
}

void handlePushProgress(const PushProgressRegistry& progress, ResponseWriter& w, Request& r) {
  auto key = decodePushKey(r);
  if (!key) return writeRefusal(w, key.error());
  auto count = progress.snapshot(*key);
  writeJSON(w, 200, encodePushProgress(count, progress.geocodingOf(*key)));
}

void handleCancelERP(PushCancelFlags& cancels, ResponseWriter& w, Request& r) {
  auto key = decodePushKey(r);
  if (!key) return writeRefusal(w, key.error());
  // Nothing here checks for a running push, so the answer is "ok" even when none runs under the
  // key.
  setCancelled(cancels, *key, true);
  writeJSON(w, 200, encodePushCancelled());
}

void handlePushOneToERP(const PushEndpointServices& services, ResponseWriter& w, Request& r) {
  std::shared_lock dbLock(services.regions.mu);
  if (!requireOpenDB(services.regions, w)) return;
  auto req = decodePushAddressRequest(r);
  if (!req) return writeRefusal(w, req.error());
  // No progress registry is handed over, so this push adds nothing to the progress counts.
  auto pushed = runPushOne(pushServicesOf(services), r.cancel, *req);
  if (!pushed) return writeRefusal(w, pushed.error());
  writeJSON(w, 200, encodePushOne(*pushed));
}

}  // namespace vemora
