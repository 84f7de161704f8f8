#pragma once
// Pushing the rows of one bulk-push page and counting their statuses: 20 workers at once,
// or one row at a time with a pause between rows (when the Nominatim geocoder sets the pace).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "erp/address_writer.h"

namespace vemora {

inline constexpr int kPushWorkers = 20;
inline constexpr std::chrono::milliseconds kSequentialRowPause{500};

using rowPusher = std::function<rowResult(const erpRow&)>;
// Whether the run's cancellation key has been cancelled; asked before every row.
using cancelCheck = std::function<bool()>;
using pauseFn = std::function<void(std::chrono::milliseconds)>;

// Results in the order the rows finished. A cancelled row gives ("Cancelled", "") and the
// workers go on answering the remaining rows that way; rows already under way finish first.
std::vector<rowResult> pushRowsParallel(const std::vector<erpRow>& rows, const rowPusher& push,
                                        const cancelCheck& cancelled, int workers = kPushWorkers);

// Rows in order, `pause` after each; stops at the first cancelled check.
std::vector<rowResult> pushRowsSequential(const std::vector<erpRow>& rows, const rowPusher& push,
                                          const cancelCheck& cancelled, const pauseFn& pause);

struct pageCount {
  bool cancelled = false;
  long long added = 0;
  long long exists = 0;
  long long errors = 0;
  std::vector<std::string> details;  // "address: status" of the first five failures
  std::vector<std::string> notes;    // "address: note" of the first five rows with a note
  long long pushed() const { return added + exists + errors; }
};

// Adds one row's result to the count.
void countResult(pageCount& count, const rowResult& result);

// Counts every pushed row, the ones that finished after a cancel included (rows run in
// parallel, so results come in the order they finished); "Cancelled" rows set `cancelled`.
pageCount countResults(const std::vector<rowResult>& results);

// {"added", "details", "errors", "exists"}, and "notes" when there are any
Json statsWithDetails(const pageCount& count);

}  // namespace vemora
