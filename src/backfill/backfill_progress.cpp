/*
 * Keeps a shared table of running backfills behind one mutex. Entering adds a row and hands back
 * an Entry, through which the run updates that row; destroying the Entry erases it. Readers take a
 * copy and build the JSON from it after the lock is released. The registry must outlive its
 * entries, since they hold a plain pointer to it.
 */
#include "backfill/backfill_progress.h"

#include <fmt/chrono.h>

#include "geocode/geocode_services.h"

namespace vemora {

BackfillRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mu_);
  registry_->runs_.erase(id_);
}

void BackfillRegistry::Entry::publish(const BackfillERPResult& stats, const backfillCurrentHouse* current) {
  std::lock_guard lock(registry_->mu_);
  // The row is there for as long as the Entry lives, as only the Entry's destructor erases it;
  // at() would throw otherwise.
  backfillRunInfo& run = registry_->runs_.at(id_);
  run.Stats = stats;
  if (current) {
    run.Current = *current;
  } else {
    run.Current.reset();
  }
}

void BackfillRegistry::Entry::waiting(bool yes) {
  std::lock_guard lock(registry_->mu_);
  registry_->runs_.at(id_).Waiting = yes;
}

std::unique_ptr<BackfillRegistry::Entry> BackfillRegistry::enter(std::string mode, std::string cityID,
                                                                 std::string streetID, long long* runningID) {
  // Held across both the search and the insertion, so two simultaneous requests for one scope
  // cannot both get in.
  std::lock_guard lock(mu_);
  for (const auto& [id, run] : runs_) {
    // Only an exact match counts: an "all_cities" run and a "city" run for city 12 can be listed
    // together.
    if (run.Mode == mode && run.CityID == cityID && run.StreetID == streetID) {
      if (runningID) *runningID = id;
      return nullptr;
    }
  }
  long long id = nextID_++;
  runs_[id] = backfillRunInfo{id, std::chrono::system_clock::now(), std::move(mode), std::move(cityID),
                              std::move(streetID), {}, std::nullopt, false};
  // Built under the lock, which is fine because the Entry constructor, unlike its other methods,
  // does not take the mutex.
  return std::make_unique<Entry>(*this, id);
}

std::vector<backfillRunInfo> BackfillRegistry::snapshot() const {
  std::vector<backfillRunInfo> out;
  std::lock_guard lock(mu_);
  out.reserve(runs_.size());
  for (const auto& [id, run] : runs_) out.push_back(run);
  return out;
}

OrderedJson backfillProgressJSON(const std::vector<backfillRunInfo>& runs) {
  OrderedJson list = OrderedJson::array();
  for (const backfillRunInfo& run : runs) {
    std::tm started = fmt::gmtime(std::chrono::system_clock::to_time_t(run.StartedAt));
    OrderedJson current = nullptr;
    if (run.Current) current = OrderedJson{{"building_id", run.Current->BuildingID}, {"full_name", run.Current->FullName}};
    list.push_back(OrderedJson{{"id", run.ID},
                               {"started_at", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", started)},
                               {"mode", run.Mode},
                               {"city_id", run.CityID},
                               {"street_id", run.StreetID},
                               {"stats", backfillResultJSON(run.Stats)},
                               {"current", std::move(current)},
                               {"waiting", run.Waiting ? OrderedJson(std::string(kGateWaitText)) : OrderedJson(nullptr)}});
  }
  return OrderedJson{{"runs", std::move(list)}};
}

}  // namespace vemora
