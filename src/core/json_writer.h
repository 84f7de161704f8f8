#pragma once
// JSON encoding with the answer rules of our API: objects built as `Json` come out with
// their keys in ascending byte order (std::map), records built as `OrderedJson` in their
// declared order; "<", ">" and "&" are escaped; reals use the shortest exact form.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vemora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// An object built on the fly whose members include records: its own keys come out in
// ascending byte order, the records keep their declared order.
OrderedJson objectInKeyOrder(std::vector<std::pair<std::string, OrderedJson>> members);

std::string encodeJSON(const Json& value);
std::string encodeJSON(const OrderedJson& value);

// Appends one JSON string literal with the escapes above; invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace vemora
