/*
 * Turns the results of pushes into JSON answers, and refusals into error answers. How a page ended
 * decides its shape: one that ended before pushing gets zero counts, the others carry the counts
 * of their rows, and the run id is added to either when there is one. Optional values are written
 * only when set, so an absent key means there was nothing to report.
 */
#include "erp/push_answer.h"

#include "core/json_answer.h"
#include "geocode/geocode_services.h"

namespace vemora {
namespace {

Json zeroStats() { return Json{{"added", 0}, {"exists", 0}, {"errors", 0}}; }

// What a page that pushed rows says of them.
Json pushedRows(const PushPageResult& result) {
  using End = PushPageResult::End;
  Json answer{{"finished", true}, {"stats", statsWithDetails(result.count)}, {"skipped_done", result.skippedDone}};
  // "finished" starts as true and only the default branch may lower it, so a stopped or cancelled
  // page never announces a further one.
  switch (result.end) {
    case End::Stopped:
      answer["erp_error"] = result.failure;
      answer["processed_count"] = result.count.pushed();
      break;
    case End::Cancelled:
      answer["cancelled"] = true;
      answer["processed_count"] = result.count.pushed();
      break;
    default:
      answer["finished"] = result.lastPage;
      // A page that ran through reports its row count; a stopped or cancelled one reports what its
      // counters say was pushed, which can be fewer.
      answer["processed_count"] = result.rowCount;
  }
  if (result.fromCache) answer["from_cache"] = *result.fromCache;
  return answer;
}

}  // namespace

int refusalStatus(PushRefusal::Kind kind) {
  switch (kind) {
    case PushRefusal::Kind::BadRequest: return 400;
    case PushRefusal::Kind::NotFound: return 404;
    case PushRefusal::Kind::Conflict: return 409;
    case PushRefusal::Kind::Database: return 500;
    case PushRefusal::Kind::Unavailable: return 503;
  }
  // The switch has no default, so a compiler can warn about a kind added without a status; a value
  // outside the enum ends here.
  return 500;
}

void writeRefusal(ResponseWriter& w, const PushRefusal& refusal) {
  writeError(w, refusalStatus(refusal.kind), refusal.text);
}

Json encodePushPage(const PushPageResult& result) {
  using End = PushPageResult::End;
  Json answer;
  switch (result.end) {
    case End::CancelledFirst: answer = Json{{"finished", true}, {"cancelled", true}, {"stats", zeroStats()}}; break;
    case End::NoRows: answer = Json{{"finished", true}, {"processed_count", 0}, {"stats", zeroStats()}}; break;
    default: answer = pushedRows(result);
  }
  if (result.runID) answer["run_id"] = *result.runID;
  return answer;
}

Json encodePushOne(const PushOneResult& result) {
  const std::string& kind = result.kind;
  // A kind of "skipped" matches none of the three, so such a house leaves all the counts at 0.
  Json stats{{"added", kind == kStatusAdded ? 1 : 0},
             {"exists", kind == kStatusExists ? 1 : 0},
             {"errors", kind == "error" ? 1 : 0}};
  Json answer{{"status", "ok"}, {"result_status", result.row.status}, {"result_kind", kind},
              {"address", result.row.addr}, {"house_object_guid", result.houseGUID}, {"stats", stats},
              {"run_id", result.runID}};
  if (!result.row.note.empty()) answer["note"] = result.row.note;
  if (result.fromCache) answer["from_cache"] = *result.fromCache;
  if (result.geocoderError) answer["geocoder_error"] = *result.geocoderError;
  return answer;
}

Json encodePushCount(long long count) { return Json{{"count", count}}; }

Json encodePushProgress(const std::optional<pageCount>& count, const PushProgressRegistry::geocoding& geo) {
  // Without a count no page is in flight, and `geo` is not looked at.
  if (!count) return Json{{"running", false}};
  Json answer{{"running", true}, {"processed_count", count->pushed()}, {"stats", statsWithDetails(*count)},
              {"from_cache", geo.fromCache}};
  if (geo.waiting) answer["waiting"] = std::string(kGateWaitText);
  return answer;
}

Json encodePushCancelled() { return Json{{"status", "ok"}, {"cancelled", true}}; }

}  // namespace vemora
