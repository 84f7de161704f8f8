#pragma once
// One page of a bulk push, as the erp subsystem runs it: the run of the journal it belongs to
// found or started, the page's houses read from the region database, written into the ERP
// (geocoded first when coordinates are asked) and recorded in the journal, and the run ended
// when the page ends it.
// Locking: called with the region store's lock held for reading and the region database
// open; everything else it uses locks itself. The page's counts are visible in the progress
// registry while it runs.

#include <expected>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "erp/push_page.h"
#include "erp/push_progress.h"
#include "erp/push_refusal.h"
#include "erp/push_request.h"
#include "erp/push_services.h"

namespace vemora {

// How a page that was not refused ended.
struct PushPageResult {
  enum class End {
    CancelledFirst,  // the key was cancelled before the page: nothing read or pushed
    NoRows,          // the page lies past the scope's last row
    Stopped,         // the ERP, a geocoder or the journal stopped the page (`failure`)
    Cancelled,       // the key was cancelled, or the client went away, during the page
    Pushed,          // every row went
  };
  End end = End::Pushed;
  std::optional<long long> runID = {};  // the journal's run; none when the page ended before one was needed
  std::string failure = {};        // Stopped: why
  pageCount count = {};            // Stopped, Cancelled, Pushed: the rows' statuses
  long long rowCount = 0;          // Pushed: the page's rows, those the run had written already included
  bool lastPage = false;           // Pushed: the page was the scope's last
  long long skippedDone = 0;       // rows the run had written already, skipped
  std::optional<long long> fromCache = {};  // lookups answered from the kept answers, when coordinates were asked
};

// Rows stop being started, and rows under way stop before their next call, once the key is
// cancelled, `cancel` fires (the client has gone away), or the ERP refuses the key or keeps
// failing the same way. Every row is in the journal before anything counts it; once the
// journal fails, the page stops as it does when the ERP fails. A page that starts from the
// scope's first row lowers an earlier cancel of its key.
std::expected<PushPageResult, PushRefusal> runPushPage(const PushServices& services, PushProgressRegistry& progress,
                                                       const CancelToken& cancel, PushPageRequest req);

}  // namespace vemora
