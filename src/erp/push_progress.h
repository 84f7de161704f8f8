#pragma once
// The counts of the bulk-push pages in flight, keyed by the push's "X-API-Key" value, for
// GET /api/push_progress: the page's counters move while its rows are pushed, not only when
// the page answers. A page enters when its rows start and leaves when its entry is destroyed.
// Locking: one mutex of the registry, held only to add a row's result or to copy a count.
// Invariant: at most one entry per key (a second page of the same key replaces the first's
// counts, which that page then no longer updates).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "erp/push_page.h"

namespace vemora {

class PushProgressRegistry {
 public:
  class Entry {
   public:
    Entry(PushProgressRegistry& registry, std::string key, long long id)
        : registry_(&registry), key_(std::move(key)), id_(id) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    void count(const rowResult& result);
    // The page waits for its turn at a geocoder's gate (true) or no longer (false).
    void waiting(bool yes);
    // How many of the page's lookups came from the kept answers so far.
    void fromCache(long long n);

   private:
    PushProgressRegistry* registry_;
    std::string key_;
    long long id_;
  };

  // A page without a key is counted nowhere.
  std::unique_ptr<Entry> enter(const std::string& key);
  // The counts of the page in flight under the key; none between pages.
  std::optional<pageCount> snapshot(const std::string& key) const;
  // Whether that page waits at a geocoder's gate, and its lookups from the kept answers.
  struct geocoding {
    bool waiting = false;
    long long fromCache = 0;
  };
  geocoding geocodingOf(const std::string& key) const;

 private:
  struct running {
    long long id = 0;
    pageCount count;
    geocoding geo;
  };
  mutable std::mutex mu_;
  long long nextID_ = 1;
  std::map<std::string, running> pages_;
};

}  // namespace vemora
