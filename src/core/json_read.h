#pragma once
// The one way JSON from outside enters the program: remote answers (ERP, geocoders,
// distribution catalogue), request bodies and checksum sidecars. Copying, comparing and
// printing a value recurse once per nesting level, so nesting is limited here, for every
// reader alike, and a hostile text cannot exhaust a thread's stack.

#include <expected>
#include <string_view>

#include "core/json_writer.h"

namespace vemora {

// Containers nested deeper than this make a text unreadable. Real answers and requests
// nest about ten levels.
inline constexpr int kMaxJSONDepth = 512;

enum class JSONReadError { invalid, tooDeep };

// The one JSON value that makes up the whole text (white space around it aside).
std::expected<Json, JSONReadError> readJSON(std::string_view text);

// The first JSON value of the text; whatever follows it is not read.
std::expected<Json, JSONReadError> readFirstJSON(std::string_view text);

}  // namespace vemora
