#pragma once
// The ERP's directory objects (province, district, city, area, street): found by normalised
// name under their parent, created when missing, remembered in the integrator's cache for
// the rest of its piece of work.

#include <string>
#include <string_view>

#include "erp/erp_client.h"

namespace vemora {

// Type words of Russian addresses dropped or shortened ("улица" goes, "проспект" becomes
// "пр-т"), and the first remaining type word moved to the front: "Ясный поселок" gives
// "пос. Ясный".
std::string normalizeName(std::string_view name);

// "kind_normalised name_parent params" (e.g. "city_Тверь_province_id=3;").
std::string directoryCacheKey(std::string_view kind, std::string_view name, const erpParams& parents);

// The "id" of the first object of the kind whose normalised name equals the normalised
// name, compared without letter case; "" when none.
std::string findExistingID(const erpIntegrator& erp, const CancelToken* ctx, std::string_view kind,
                           std::string_view name, const erpParams& parents);

// Finds or creates the object; "" when it could neither be found nor created (not cached,
// so the next asker tries again). Safe from many workers at once: each object, named by its
// cache key, has its own lock held across its search and creation, so two workers needing the
// same new street make one search and at most one creation between them, while different
// objects, of one kind or of several, are found or created side by side.
std::string getOrCreate(erpIntegrator& erp, const CancelToken* ctx, std::string_view kind, std::string_view name,
                        const erpParams& parents);

}  // namespace vemora
