#include "core/csv_writer.h"

#include <algorithm>

namespace vemora {

namespace {

// Decodes the first code point of a non-empty text; -1 when its bytes are not valid UTF-8.
long firstCodePoint(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    long c = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return -1;
    return c;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    long c = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return -1;
    return c;
  }
  return -1;
}

// Unicode White_Space: the ASCII space and controls \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(long c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool csvFieldNeedsQuotes(std::string_view field, char separator) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  // A byte that forces quotes is at most the larger of the separator and '"': most bytes of a
  // name (letters, the bytes of UTF-8 sequences) are above that and cost one comparison.
  const unsigned char top = std::max(static_cast<unsigned char>(separator), static_cast<unsigned char>('"'));
  for (char c : field) {
    if (static_cast<unsigned char>(c) <= top && (c == separator || c == '"' || c == '\r' || c == '\n')) return true;
  }
  return isWhiteSpace(firstCodePoint(field));
}

void appendCsvField(std::string& out, std::string_view field, char separator) {
  if (!csvFieldNeedsQuotes(field, separator)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (size_t start = 0;;) {
    size_t q = field.find('"', start);
    if (q == std::string_view::npos) {
      out.append(field.substr(start));
      break;
    }
    out.append(field.substr(start, q + 1 - start));
    out.push_back('"');
    start = q + 1;
  }
  out.push_back('"');
}

void appendCsvRecord(std::string& out, std::span<const std::string_view> fields, char separator) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(separator);
    appendCsvField(out, fields[i], separator);
  }
  out.push_back('\n');
}

}  // namespace vemora
