#pragma once
// Decoding the JSON bodies of the ERP endpoints into their records: members the record does
// not hold are ignored, absent and null members keep their zero value, and a member of the
// wrong JSON type (or a body that is not an object) makes the body undecodable.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_writer.h"

namespace vemora {

// The body as an object (null reads as the empty object); nullopt when it is not decodable.
std::optional<Json> decodeBodyObject(std::string_view body);

// Each returns false when the member has the wrong type; `out` is left alone when the
// member is absent or null.
bool takeText(const Json& object, const char* name, std::string& out);
bool takeBool(const Json& object, const char* name, bool& out);
bool takeInt(const Json& object, const char* name, long long& out);

// takeText for each (name, field), each field then trimmed; false at the first wrong type.
bool takeTrimmedTexts(const Json& object, std::span<const std::pair<const char*, std::string*>> fields);

}  // namespace vemora
