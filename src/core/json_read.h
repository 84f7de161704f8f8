#pragma once
// The one way JSON from outside enters the program: remote answers (ERP, geocoders,
// distribution catalogue), request bodies and checksum sidecars. Copying, comparing and
// printing a value recurse once per nesting level, so nesting is limited here, for every
// reader alike, and a hostile text cannot exhaust a thread's stack. The number of values is
// limited too: a value costs some fifty times the bytes of its shortest text ("{}" is two
// bytes, its tree node about a hundred), so a body under the size cap could otherwise take
// gigabytes.

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/json_writer.h"

namespace vemora {

// Containers nested deeper than this make a text unreadable. Real answers and requests
// nest about ten levels.
inline constexpr int kMaxJSONDepth = 512;

// Values (scalars and containers, members counted once) beyond this make a text unreadable:
// some 200 MB of tree at most. A page of a thousand ERP houses holds some thirty thousand.
inline constexpr size_t kMaxJSONValues = 2'000'000;

enum class JSONReadError { invalid, tooDeep, tooMany };

// The one JSON value that makes up the whole text (white space around it aside).
std::expected<Json, JSONReadError> readJSON(std::string_view text);

// The first JSON value of the text; whatever follows it is not read.
std::expected<Json, JSONReadError> readFirstJSON(std::string_view text);

}  // namespace vemora
