#pragma once
// The backfill runs in progress, for GET /api/admin/backfill_progress. A run enters when its
// walk starts and leaves when its entry is destroyed, however the run ends; at most one run
// per scope (mode, city and street) is listed at a time. Runs publish
// copies of their counters under one short lock; readers copy everything out under the same
// lock, so reading never holds a run up for longer than a copy.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backfill/backfill_request.h"
#include "core/json_writer.h"

namespace vemora {

struct backfillCurrentHouse {
  std::string BuildingID;
  std::string FullName;
};

struct backfillRunInfo {
  long long ID = 0;  // per process, from 1
  std::chrono::system_clock::time_point StartedAt;
  std::string Mode;  // "street", "city" or "all_cities"
  std::string CityID;
  std::string StreetID;
  BackfillERPResult Stats;
  std::optional<backfillCurrentHouse> Current;  // none between houses
  bool Waiting = false;  // waiting for its turn at a geocoder's gate
};

class BackfillRegistry {
 public:
  // One run's place in the registry; leaving the scope removes the run.
  class Entry {
   public:
    Entry(BackfillRegistry& registry, long long id) : registry_(&registry), id_(id) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    void publish(const BackfillERPResult& stats, const backfillCurrentHouse* current);
    void waiting(bool yes);

   private:
    BackfillRegistry* registry_;
    long long id_;
  };

  // Enters a run; an empty pointer when a run of the same mode, city and street is listed
  // already (its id in `runningID`): the same scope twice would write every building twice.
  std::unique_ptr<Entry> enter(std::string mode, std::string cityID, std::string streetID,
                               long long* runningID = nullptr);
  // The runs in progress, ordered by id.
  std::vector<backfillRunInfo> snapshot() const;

 private:
  mutable std::mutex mu_;
  long long nextID_ = 1;
  std::map<long long, backfillRunInfo> runs_;
};

// {"runs": [{"id", "started_at", "mode", "city_id", "street_id", "stats", "current", "waiting"}]};
// "started_at" is UTC to the second ("2026-12-15T16:20:01Z"), "current" null between houses,
// "waiting" the words "ожидание очереди геокодера" while the run waits at a gate, else null.
OrderedJson backfillProgressJSON(const std::vector<backfillRunInfo>& runs);

}  // namespace vemora
