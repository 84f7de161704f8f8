#include "core/json_answer.h"

#include "core/text.h"

namespace vemora {
namespace {

template <typename J>
void writeAny(ResponseWriter& w, int status, const J& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body = encodeJSON(value);
  body.push_back('\n');
  w.write(body);
}

// Nesting deeper than this is refused; no answer or request of ours nests deeply, and a
// hostile body should not cost memory and time for nothing.
constexpr int kMaxDepth = 256;

}  // namespace

void writeJSON(ResponseWriter& w, int status, const Json& value) { writeAny(w, status, value); }
void writeJSON(ResponseWriter& w, int status, const OrderedJson& value) { writeAny(w, status, value); }

void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", std::string(message)}});
}

long long getIntParam(const Request& r, std::string_view name, long long def) {
  std::string text = trimSpace(r.query(name));
  long long value = 0;
  if (!text.empty() && parseInt64(text, value)) return value;
  return def;
}

std::optional<Json> parseJSONBody(std::string_view body) {
  bool tooDeep = false;
  auto limitDepth = [&](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  Json value = Json::parse(body, limitDepth, false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> decodeTextMember(std::string_view body, const char* key) {
  auto parsed = parseJSONBody(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  if (parsed->is_null()) return std::string();
  auto it = parsed->find(key);
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vemora
