#pragma once
// The answer convention of every API handler.

#include <optional>
#include <string_view>

#include "core/http_server.h"
#include "core/json_writer.h"

namespace vemora {

// Sets "Content-Type: application/json; charset=utf-8", the status, then the value and
// one newline.
void writeJSON(ResponseWriter& w, int status, const Json& value);
void writeJSON(ResponseWriter& w, int status, const OrderedJson& value);

// {"error": message}
void writeError(ResponseWriter& w, int status, std::string_view message);

// The first value of an integer query parameter, trimmed; the default when it is absent
// or not a decimal integer with an optional sign.
long long getIntParam(const Request& r, std::string_view name, long long def);

// One text member of a body that must be a JSON object (null counts as {}): the text, ""
// when absent or null, nullopt when the body or the member has another shape.
std::optional<std::string> decodeTextMember(std::string_view body, const char* key);

}  // namespace vemora
