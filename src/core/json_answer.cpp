/*
 * Turns handler results into JSON answers and reads simple inputs from a query or a body. Both
 * writers share one template, so plain and ordered values get the same header, status and
 * encoding, and errors take that path too once their text is masked.
 */
#include "core/json_answer.h"

#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"

namespace vemora {
namespace {

template <typename J>
void writeAny(ResponseWriter& w, int status, const J& value) {
  // Header and status go in before the body, because a large write may send the head at once.
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body = encodeJSON(value);
  body.push_back('\n');
  w.write(body);
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const Json& value) { writeAny(w, status, value); }
void writeJSON(ResponseWriter& w, int status, const OrderedJson& value) { writeAny(w, status, value); }

void writeError(ResponseWriter& w, int status, std::string_view message) {
  // An error may quote an outbound URL or an outside answer; its user-info (a password) and
  // the configured keys stay inside.
  writeJSON(w, status, Json{{"error", maskKeys(withoutUserInfo(message))}});
}

long long getIntParam(const Request& r, std::string_view name, long long def) {
  std::string text = trimSpace(r.query(name));
  long long value = 0;
  if (!text.empty() && parseInt64(text, value)) return value;
  return def;
}

std::optional<std::string> decodeTextMember(std::string_view body, const char* key) {
  auto parsed = readJSON(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  // A null body and {} give the same empty text; an array or a bare string was refused above.
  if (parsed->is_null()) return std::string();
  auto it = parsed->find(key);
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vemora
