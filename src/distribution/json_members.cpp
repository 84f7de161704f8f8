/*
 * Reads single members of a JSON object into typed variables. The overloads share one path: look
 * the key up, leave `out` untouched if there is nothing, check the type, then store. On an error
 * `out` keeps its earlier value too.
 */
#include "distribution/json_members.h"

#include <climits>

namespace vemora {

namespace {

// Gives null for an absent key and for a JSON null, so callers treat the two alike. The pointer is
// into `obj`.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Gives, for instance, "encrypted" must be a boolean, not string.
std::unexpected<std::string> wrongType(std::string_view key, std::string_view want, const Json& value) {
  std::string message = "\"";
  message.append(key).append("\" must be ").append(want).append(", not ").append(value.type_name());
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<void, std::string> readMember(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(key, "a string", *v);
  out = v->get<std::string>();
  return {};
}

std::expected<void, std::string> readMember(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return wrongType(key, "a boolean", *v);
  out = v->get<bool>();
  return {};
}

std::expected<void, std::string> readMember(const Json& obj, std::string_view key, long long& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  // Unsigned values count as integers here, so 9223372036854775808, one above LLONG_MAX, needs its
  // own check; converted, it would turn negative.
  bool fits = v->is_number_integer() &&
              !(v->is_number_unsigned() && v->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX));
  if (!fits) return wrongType(key, "a 64-bit integer", *v);
  out = v->get<long long>();
  return {};
}

}  // namespace vemora
