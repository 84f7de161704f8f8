#pragma once
// A compact byte form of the per-house values an index keeps for every house (its id and
// GUID), which would take several times their size as strings: an integer or a canonical
// decimal text as a variable-length number, a lower-case canonical GUID as 16 bytes, any
// other text as its length and bytes. Decoding gives back the class and the exact text.
// Pure functions, thread-safe.

#include <string>
#include <string_view>

#include "query/sql_value.h"

namespace vemora {

void appendHousePayload(std::string& out, ValueClass cls, std::string_view text);

// Reads one value at `at` (advanced past it) and appends its text to `text`; returns its class.
ValueClass readHousePayload(std::string_view in, size_t& at, std::string& text);

}  // namespace vemora
