#include "erp/erp_lists.h"

#include <unordered_set>

namespace vemora {
namespace {

// Bounds the pages of one list, whatever an ERP answers: a million items at the usual cap.
constexpr long long kMaxListPages = 1000;

}  // namespace

std::expected<erpListing, erpCallError> readWholeList(const erpIntegrator& erp, const CancelToken* cancel,
                                                     std::string_view action, const erpParams& params,
                                                     long long limit, erpItemsOf itemsOf) {
  erpListing list;
  std::unordered_set<std::string> seen;
  erpParams paged = params;
  paged["limit"] = std::to_string(limit);
  for (long long page = 0, offset = 0; page < kMaxListPages; ++page) {
    if (offset > 0) paged["offset"] = std::to_string(offset);
    auto answer = erp.apiCallChecked(cancel, "address", action, paged);
    if (!answer) return std::unexpected(answer.error());
    std::vector<Json> items = itemsOf(*answer);
    long long received = std::ssize(items);
    bool fresh = false;
    for (Json& item : items) {
      // An item without an id cannot be told from a repeat: only the first page's are kept.
      std::string id = memberString(item, "id");
      if (id.empty() ? page > 0 : !seen.insert(id).second) continue;
      fresh = true;
      list.items.push_back(std::move(item));
    }
    // A short page ends the list; so does a longer one, from an ERP that ignores "limit".
    if (received != limit) return list;
    if (!fresh) {
      list.truncated = true;
      return list;
    }
    offset += received;
  }
  list.truncated = true;
  return list;
}

}  // namespace vemora
