#pragma once
// ERP lists read whole. A list call is answered at most `limit` items at a time, so a list
// that fills its page is asked again with "offset" until a page comes back short. An ERP that
// does not page answers the first page again: the list is then known only in part, and the
// caller says so (a lookup fails its row, the backfill warns) rather than take the part for
// the whole.
// No state of its own; safe wherever the integrator is.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "erp/erp_client.h"

namespace vemora {

// The ERP's usual cap of one list answer.
inline constexpr long long kERPListPageSize = 1000;

struct erpListing {
  std::vector<Json> items;
  // The ERP gave no more than the first pages (it repeats a page instead of paging on): the
  // list may go on past `items`.
  bool truncated = false;
};

// The objects of one answer: toItems for directory searches, erpDataItems for "data" lists.
using erpItemsOf = std::vector<Json> (*)(const Json& answer);

// Every item of `action` (cat "address") with `params`, read in pages of `limit`; the error is
// that of the first call that failed (apiCallChecked). Items repeated across
// pages (same "id") are kept once.
std::expected<erpListing, erpCallError> readWholeList(const erpIntegrator& erp, const CancelToken* cancel,
                                                     std::string_view action, const erpParams& params,
                                                     long long limit, erpItemsOf itemsOf);

}  // namespace vemora
