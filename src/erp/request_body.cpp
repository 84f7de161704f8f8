/*
 * Moves members of a JSON body into plain variables, checking their types. The take functions find
 * a member through one lookup that treats absent and null alike, so both succeed and leave the
 * caller's default. A false return leaves that variable untouched too.
 */
#include "erp/request_body.h"

#include <limits>

#include "core/json_read.h"
#include "core/text.h"

namespace vemora {
namespace {

// The pointer aims into `object` and is valid only as long as it is.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<Json> decodeBodyObject(std::string_view body) {
  auto parsed = readJSON(body);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool takeText(const Json& object, const char* name, std::string& out) {
  const Json* v = member(object, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool takeTrimmedTexts(const Json& object, std::span<const std::pair<const char*, std::string*>> fields) {
  for (const auto& [name, field] : fields) {
    // Fields before the failing one have already been overwritten.
    if (!takeText(object, name, *field)) return false;
    *field = trimSpace(*field);
  }
  return true;
}

bool takeBool(const Json& object, const char* name, bool& out) {
  const Json* v = member(object, name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool takeInt(const Json& object, const char* name, long long& out) {
  const Json* v = member(object, name);
  if (!v) return true;
  // is_number_integer also holds for unsigned values, so those are left to the range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<long long>();
    return true;
  }
  // 2^63 does not fit long long and is refused, as is a fraction such as 1.5.
  if (v->is_number_unsigned() && v->get<unsigned long long>() <= std::numeric_limits<long long>::max()) {
    out = static_cast<long long>(v->get<unsigned long long>());
    return true;
  }
  return false;
}

}  // namespace vemora
