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

// Secrets in outside text. An answer, an error page or a URL may carry a key in another
// spelling than it was configured in: percent-encoded (either letter case, or only some of
// its bytes), JSON- or C-escaped ("\/", "\u002f", "\x2f"), as an HTML character reference
// ("&#47;", "&#x2F;", "&sol;"), broken by a line break (raw or escaped), or in several of
// these layers at once. Matching runs on the text decoded layer by layer, so every spelling
// is found; what is replaced is the whole stretch of the original text that spelled the key.
// "+" and a blank count as the same character (a query writes a blank as "+").

// Every spelling of every secret (empty ones ignored) replaced by `mask`. Given any secret,
// a text longer than 64 KiB is masked up to there, cut clear of any secret's beginning (as
// outsideTextExcerpt cuts) and marked "... (cut, N bytes in all)": the decoded layers cost
// some bytes for each byte read, and nobody reads a longer log line or message.
std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets,
                        std::string_view mask = "xxxxx");

// The start of an outside text, at most `maxBytes` long, safe to show: every secret masked,
// and the cut placed neither inside a UTF-8 character or an escape nor after the beginning of
// a secret in any spelling (a prefix of a key is a key half shown). `dropped` when the text
// is encoded in more layers than are decoded: nothing of it is shown then. Only the start of
// the text is decoded (`maxBytes` and a few KiB more, for a key spelled across the cut), so
// an answer of megabytes costs no more than a short one.
struct OutsideExcerpt {
  std::string text;
  bool shortened = false;
  bool dropped = false;
};
OutsideExcerpt outsideTextExcerpt(std::string_view text, size_t maxBytes, const std::vector<std::string>& secrets);

}  // namespace vemora
