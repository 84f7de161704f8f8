/*
 * Turns a directory name and its parent parameters into an ERP id. getOrCreate asks the cache
 * first, then takes the object's lock, asks the cache again, searches the ERP's list through
 * findExistingID and, when that finds nothing, sends the add call. Both the cache entry and the
 * lock go by the text directoryCacheKey builds, so the two cover the same object. An id is
 * remembered only once it is known and not empty.
 */
#include "erp/directory_objects.h"

#include "core/log.h"
#include "core/text.h"
#include "core/text_forms.h"
#include "erp/erp_lists.h"

namespace vemora {
namespace {

// Returns a copy made under the shared lock, so the caller holds nothing that points into the map.
std::optional<std::string> cached(erpIntegrator& erp, const std::string& key) {
  std::shared_lock lock(erp.cacheMu);
  auto it = erp.cache.find(key);
  if (it == erp.cache.end()) return std::nullopt;
  return it->second;
}

// emplace leaves an id already stored under the key as it is.
void remember(erpIntegrator& erp, const std::string& key, const std::string& id) {
  std::unique_lock lock(erp.cacheMu);
  erp.cache.emplace(key, id);
}

// The id of the first item whose name has the identity; "" when none does.
std::string firstWithIdentity(const std::vector<Json>& items, const std::string& key) {
  for (const Json& item : items) {
    if (identityOfName(memberString(item, "name")).key() != key) continue;
    // A matching item without an id is passed over, so a later item of the same identity can still
    // answer.
    if (std::string id = erpIDMember(item, "id").value_or(""); !id.empty()) return id;
  }
  return "";
}

}  // namespace

std::string directoryCacheKey(std::string_view kind, const directoryName& name, const erpParams& parents) {
  return std::string(kind) + "_" + name.identity.key() + "_" + mapToString(parents);
}

std::expected<std::string, erpCallError> findExistingID(const erpIntegrator& erp, const CancelToken* cancel,
                                                        std::string_view kind, const directoryName& name,
                                                        const erpParams& parents) {
  std::string action = "get_" + std::string(kind);
  auto list = readWholeList(erp, cancel, action, parents, kERPListPageSize, &toItems);
  if (!list) return std::unexpected(list.error());
  if (list->truncated) {
    return std::unexpected(
        erpCallError{fmt::format("ERP не листает список {} дальше первых {} записей", action, kERPListPageSize)});
  }
  std::string id = firstWithIdentity(list->items, name.identity.key());
  // The bare name is tried only after the whole list lacks the full identity, so a typed object
  // further down wins over an untyped one listed earlier.
  if (id.empty() && name.bare) id = firstWithIdentity(list->items, name.bare->key());
  return id;
}

std::expected<std::string, erpCallError> getOrCreate(erpIntegrator& erp, const CancelToken* cancel,
                                                     std::string_view kind, const directoryName& name,
                                                     const erpParams& parents, std::vector<createdObject>* created) {
  std::string key = directoryCacheKey(kind, name, parents);
  if (auto hit = cached(erp, key)) return *hit;
  // Held across the search and the creation: one asker at a time per object, while other
  // objects, of the same kind too, are found or created alongside. Lock order: the object's
  // lock, then cacheMu.
  auto objectLock = erp.locks.lock(key);
  // Another worker may have resolved the same object while this one waited.
  if (auto hit = cached(erp, key)) return *hit;
  auto found = findExistingID(erp, cancel, kind, name, parents);
  if (!found) return found;
  if (!found->empty()) {
    remember(erp, key, *found);
    return found;
  }
  std::string written = name.identity.written();
  erpParams create{{"name", written}};
  // Parents go in after the name, so a parent parameter called "name" would replace it.
  for (const auto& [param, value] : parents) create[param] = value;
  erpWriteOutcome outcome = erp.write(cancel, "address", "add_" + std::string(kind), create);
  if (!outcome.done()) {
    logf("add_{} fail {}: {}", kind, quoteText(written), outcome.failure);
    return std::unexpected(erpCallError{outcome.failure, outcome.unsent, !outcome.unsent});
  }
  // The answer to a creation spells the member "Id", while list items spell it "id".
  std::string id = erpIDMember(outcome.object, "Id").value_or("");
  // Recorded before the id is checked, so the caller's list also holds an object created without a
  // reported number. Such an object is not cached, and the next asker searches the ERP's list
  // again.
  if (created) created->push_back({std::string(kind), written, id});
  if (id.empty()) return std::unexpected(erpCallError{"ERP не сообщил номер нового объекта"});
  remember(erp, key, id);
  return id;
}

}  // namespace vemora
