#pragma once
// CSV records as the address lists write them: a one-byte separator, LF after
// every record, and the quoting rule below.

#include <span>
#include <string>
#include <string_view>

namespace vemora {

// The UTF-8 byte-order mark that starts every CSV body.
inline constexpr std::string_view kCsvBOM = "\xEF\xBB\xBF";

// A field is quoted when it is not empty and contains the separator, a double quote, CR or
// LF, or begins with a white-space character (Unicode White_Space),
// or is exactly "\.". Empty fields are never quoted.
bool csvFieldNeedsQuotes(std::string_view field, char separator = ';');

// Appends one field (quoted when needed, inner quotes doubled; CR and LF kept as they are).
void appendCsvField(std::string& out, std::string_view field, char separator = ';');

// Appends the fields joined by the separator, then one LF.
void appendCsvRecord(std::string& out, std::span<const std::string_view> fields, char separator = ';');

}  // namespace vemora
