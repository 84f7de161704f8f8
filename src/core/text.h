#pragma once
// Text helpers shared by every module. All texts are UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace vemora {

// Removes leading and trailing white space as Unicode defines it: ASCII blanks, U+0085,
// the no-break space and the other space separators. The byte-order mark is not white space.
std::string trimSpace(std::string_view s);

bool isBlank(std::string_view s);

// Full Unicode simple case mapping, code point by code point; invalid bytes pass unchanged.
std::string toLowerUnicode(std::string_view s);
std::string toUpperUnicode(std::string_view s);

std::string toLowerASCII(std::string_view s);

bool endsWithFold(std::string_view s, std::string_view suffixLowerASCII);

std::vector<std::string_view> splitOn(std::string_view s, char sep);

// Parses a whole text as a decimal integer with optional sign; false when it does not fit.
bool parseInt64(std::string_view s, long long& out);

// Parses a whole text as a 64-bit real in decimal or exponent notation.
bool parseDouble(std::string_view s, double& out);

// Percent-encodes for a query component: unreserved bytes stay, space becomes "+".
std::string queryEscape(std::string_view s);
// Percent-encodes for one path segment: space becomes "%20", "/" is escaped.
std::string pathEscape(std::string_view s);
// Percent-encodes a header parameter's UTF-8 value (filename*=UTF-8''…): letters, digits and
// "-._~" stay, every other byte is %XX.
std::string headerParamEscape(std::string_view s);
// Reverses queryEscape; false on a malformed escape.
bool queryUnescape(std::string_view s, std::string& out);
// Decodes a URL path: like queryUnescape, but "+" stays a plus.
bool pathUnescape(std::string_view s, std::string& out);

// Every URL in the text ("scheme://…") without its user-info part ("user:password@").
std::string withoutUserInfo(std::string_view text);

// Control characters (below U+0020, and DEL) written as escapes: \n, \r, \t, else \xNN, so
// no outside text can start a line of its own. Other bytes (backslashes of Windows paths
// too) pass unchanged.
std::string escapeControlChars(std::string_view text);

}  // namespace vemora
