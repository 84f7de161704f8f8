/*
 * Applies a caller's push function to a page's rows, on several threads or one at a time, and
 * turns the results into counts. Both runners ask for cancellation before a row and store a
 * "Cancelled" result in place of the push, so a cancel reaches the counts as one more result.
 * countResult alone maps a status to a counter.
 */
#include "erp/push_page.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace vemora {
namespace {

constexpr size_t kMaxDetails = 5;

rowResult cancelledResult() { return {std::string(kStatusCancelled), "", ""}; }

}  // namespace

std::vector<rowResult> pushRowsParallel(const std::vector<erpRow>& rows, const rowPusher& push,
                                        const cancelCheck& cancelled, int workers) {
  std::vector<rowResult> results;
  results.reserve(rows.size());  // room for the whole page: no worker waits on it
  std::mutex resultsMu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each index goes to exactly one worker: with 3 rows, the worker that draws 3 leaves the loop.
    for (size_t i = next++; i < rows.size(); i = next++) {
      rowResult r = cancelled() ? cancelledResult() : push(rows[i]);
      // Locked only after the push, so slow pushes overlap and just the append is serialized.
      std::lock_guard lock(resultsMu);
      results.push_back(std::move(r));
    }
  };
  {
    // Leaving this scope joins the threads; `results` is complete before it is returned.
    std::vector<std::jthread> pool;
    // 7 rows with 20 workers start 7 threads; a worker count of 0 or less becomes 1.
    size_t n = std::min(rows.size(), static_cast<size_t>(std::max(workers, 1)));
    for (size_t i = 0; i < n; ++i) pool.emplace_back(work);
  }
  return results;
}

std::vector<rowResult> pushRowsSequential(const std::vector<erpRow>& rows, const rowPusher& push,
                                          const cancelCheck& cancelled, const pauseFn& pause) {
  std::vector<rowResult> results;
  results.reserve(rows.size());
  for (const erpRow& row : rows) {
    if (cancelled()) {
      results.push_back(cancelledResult());
      break;
    }
    results.push_back(push(row));
    pause(kSequentialRowPause);
  }
  return results;
}

void countResult(pageCount& c, const rowResult& r) {
  if (!r.note.empty() && r.status != kStatusCancelled && c.notes.size() < kMaxDetails) {
    c.notes.push_back(r.addr + ": " + r.note);
  }
  if (r.status == kStatusAdded) {
    ++c.added;
  } else if (r.status == kStatusExists) {
    ++c.exists;
  } else if (r.status == kStatusCancelled) {
    c.cancelled = true;
  } else {
    // Whatever status is not matched above is a failure; the counter goes on rising after
    // `details` is full.
    ++c.errors;
    if (c.details.size() < kMaxDetails) c.details.push_back(r.addr + ": " + r.status);
  }
}

pageCount countResults(const std::vector<rowResult>& results) {
  pageCount c;
  for (const rowResult& r : results) countResult(c, r);
  return c;
}

Json statsWithDetails(const pageCount& count) {
  Json stats{{"added", count.added}, {"exists", count.exists}, {"errors", count.errors}, {"details", count.details}};
  if (!count.notes.empty()) stats["notes"] = count.notes;
  return stats;
}

}  // namespace vemora
