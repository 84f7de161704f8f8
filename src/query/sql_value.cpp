/*
 * Works out how stored column values compare and which stored value a text parameter equals.
 * Values travel as one packed string, a class byte followed by text, and the comparison reads the
 * same layout that the key builder writes. A declared type is first turned into an affinity; the
 * affinity then decides whether the bound text stays text or is parsed as a number.
 */
#include "query/sql_value.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vemora {

namespace {

bool containsNoCase(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return up(a) == up(b);
  });
  return it != haystack.end();
}

// from_chars leaves v alone when it fails, so text with no leading number, or a number out of
// range, counts as 0.
long long integerOf(std::string_view text) {
  long long v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The database's white space around a numeric literal.
bool isSqlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Other covers numbers that give no 64-bit integer here: "1.5", "1e3", and also a digit string too
// long to fit.
enum class Numeric { None, Integer, Other };

// Whether the database would read `s` as a number: an optional sign, digits with at most
// one decimal point, an optional exponent, white space around. Integer when it is only a
// sign and digits whose value fits 64 bits (then `value` holds it).
Numeric numericForm(std::string_view s, long long& value) {
  size_t b = 0, e = s.size();
  while (b < e && isSqlSpace(s[b])) ++b;
  while (e > b && isSqlSpace(s[e - 1])) --e;
  std::string_view t = s.substr(b, e - b);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digitsStart = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  size_t intDigits = i - digitsStart;
  if (i == t.size()) {
    if (intDigits == 0) return Numeric::None;
    std::string_view digits = t.substr(digitsStart);
    bool negative = t[0] == '-';
    // from_chars takes a leading "-" but not a "+", so the plus is dropped: "+007" is parsed from
    // "007" and gives 7.
    std::string canonical = negative ? "-" : "";
    canonical.append(digits);
    auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
    return ec == std::errc() && end == canonical.data() + canonical.size() ? Numeric::Integer : Numeric::Other;
  }
  size_t fracDigits = 0;
  if (t[i] == '.') {
    ++i;
    size_t f = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    fracDigits = i - f;
  }
  // One digit on either side of the point is enough: "5." and ".5" go on, while "." and "-." are
  // not numbers.
  if (intDigits + fracDigits == 0) return Numeric::None;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t x = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == x) return Numeric::None;
  }
  // Anything left over makes the whole text a non-number: "12abc" stops at i = 2 of 5 and is None.
  return i == t.size() ? Numeric::Other : Numeric::None;
}

}  // namespace

PackedValue packValue(ValueClass cls, std::string_view text) {
  PackedValue v;
  v.reserve(text.size() + 1);
  v.push_back(static_cast<char>(cls));
  v.append(text);
  return v;
}

int compareValues(std::string_view a, std::string_view b) {
  // Both arguments must be packed values, which hold at least the class byte. Classes are ordered
  // before contents, so the integer 9 sorts before the text "1".
  if (a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  if (packedClass(a) == ValueClass::Integer) {
    long long x = integerOf(packedText(a)), y = integerOf(packedText(b));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  std::string_view ta = packedText(a), tb = packedText(b);
  int c = std::memcmp(ta.data(), tb.data(), std::min(ta.size(), tb.size()));
  if (c != 0) return c;
  return ta.size() < tb.size() ? -1 : (ta.size() > tb.size() ? 1 : 0);
}

Affinity affinityOfDeclaredType(std::string_view declared) {
  // The order of the tests decides when a name contains several of these words: "FLOATING POINT"
  // is Integer because of the "INT" in "POINT". A name with none of them, such as "DECIMAL(10,2)",
  // ends up Numeric.
  if (containsNoCase(declared, "INT")) return Affinity::Integer;
  if (containsNoCase(declared, "CHAR") || containsNoCase(declared, "CLOB") || containsNoCase(declared, "TEXT")) {
    return Affinity::Text;
  }
  if (declared.empty() || containsNoCase(declared, "BLOB")) return Affinity::Blob;
  if (containsNoCase(declared, "REAL") || containsNoCase(declared, "FLOA") || containsNoCase(declared, "DOUB")) {
    return Affinity::Real;
  }
  return Affinity::Numeric;
}

std::optional<PackedValue> equalityKey(Affinity affinity, std::string_view bound) {
  if (affinity == Affinity::Text || affinity == Affinity::Blob) return packValue(ValueClass::Text, bound);
  long long value = 0;
  switch (numericForm(bound, value)) {
    case Numeric::None:
      return packValue(ValueClass::Text, bound);
    case Numeric::Integer:
      // The key is written anew from the parsed value so that it equals the stored integer's
      // decimal text: " 007 " becomes "7". Packing the bound text itself would miss that row.
      return packValue(ValueClass::Integer, std::to_string(value));
    case Numeric::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace vemora
