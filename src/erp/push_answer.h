#pragma once
// The JSON answers of the push endpoints, made from the records the erp subsystem returns,
// and the HTTP status of each kind of refusal. Pure functions, no locking.

#include <optional>

#include "core/http_server.h"
#include "core/json_writer.h"
#include "erp/push_one_run.h"
#include "erp/push_page.h"
#include "erp/push_progress.h"
#include "erp/push_refusal.h"
#include "erp/push_run.h"

namespace vemora {

int refusalStatus(PushRefusal::Kind kind);
// {"error": text} with the kind's status.
void writeRefusal(ResponseWriter& w, const PushRefusal& refusal);

// "finished", "stats" and, as the page ended, "cancelled", "erp_error", "processed_count",
// "skipped_done", "from_cache" and "run_id".
Json encodePushPage(const PushPageResult& result);
Json encodePushOne(const PushOneResult& result);
Json encodePushCount(long long count);
// The counts of the page in flight under a key; {"running": false} between pages.
Json encodePushProgress(const std::optional<pageCount>& count, const PushProgressRegistry::geocoding& geo);
Json encodePushCancelled();

}  // namespace vemora
