#pragma once
// The ERP's directory objects (province, district, city, area, street): found by identity
// (directory_names.h) under their parent, created when missing, remembered in the integrator's
// cache for the rest of its piece of work. A lookup that failed, or that the ERP cut at a page
// it would not page past, is never "not found": nothing is created on it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erp/directory_names.h"
#include "erp/erp_client.h"
#include "journal/journal_records.h"

namespace vemora {

// What find-or-create looks for: the object's identity and, where an object named only by the
// register object's own name may stand for it (no other object of the same place has that
// name), that bare identity as a second choice.
struct directoryName {
  directoryIdentity identity;
  std::optional<directoryIdentity> bare;

  // A name as written, which speaks for itself.
  directoryName(std::string_view text) : identity(identityOfName(text)) {}           // NOLINT
  directoryName(const std::string& text) : directoryName(std::string_view(text)) {}  // NOLINT
  directoryName(const char* text) : directoryName(std::string_view(text)) {}         // NOLINT
  explicit directoryName(directoryIdentity id, std::optional<directoryIdentity> bareName = std::nullopt)
      : identity(std::move(id)), bare(std::move(bareName)) {}
};

// "kind_identity key_parent params" (e.g. "city_|тверь_province_id=3;").
std::string directoryCacheKey(std::string_view kind, const directoryName& name, const erpParams& parents);

// The "id" of the first object of the kind with the name's identity, else of the first with
// its bare identity; "" when there is none. Reads the whole list under the parents.
std::expected<std::string, erpCallError> findExistingID(const erpIntegrator& erp, const CancelToken* cancel,
                                                        std::string_view kind, const directoryName& name,
                                                        const erpParams& parents);

// Finds or creates the object (created under its identity's written name); the failure when it
// could neither be found nor created (not cached, so the next asker tries again). Safe from
// many workers at once: each object, named by its cache key, has its own lock held across its
// search and creation, so two workers needing the same new street make one search and at most
// one creation between them, while different objects are found or created side by side.
// An object this call created is added to `created` when one is given.
std::expected<std::string, erpCallError> getOrCreate(erpIntegrator& erp, const CancelToken* cancel,
                                                     std::string_view kind, const directoryName& name,
                                                     const erpParams& parents,
                                                     std::vector<createdObject>* created = nullptr);

}  // namespace vemora
