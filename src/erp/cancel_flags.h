#pragma once
// Cancellation flags of running bulk pushes, keyed by the client's "X-API-Key" header value.
// Only raised flags are kept (a lowered one reads the same as none), and at most
// kMaxCancelFlags of them: past that the flag raised longest ago goes, so callers naming ever
// new keys cannot grow the map without bound. Locking: the flags' own mutex, held only for
// one read or change.

#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

namespace vemora {

inline constexpr size_t kMaxCancelFlags = 1024;

struct PushCancelFlags {
  mutable std::shared_mutex mu;
  std::map<std::string, long long> raisedAt;  // guarded by mu: key → the order it was raised in
  long long raised = 0;                       // guarded by mu
};

void setCancelled(PushCancelFlags& flags, const std::string& key, bool flag);
// false when nothing is stored under the key.
bool isCancelled(const PushCancelFlags& flags, const std::string& key);

}  // namespace vemora
