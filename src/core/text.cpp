#include "core/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utf8proc.h>

namespace vemora {
namespace {

bool isUnicodeSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at s[i]; returns its byte length (1 for an invalid byte, with c = -1).
size_t decodeAt(std::string_view s, size_t i, utf8proc_int32_t& c) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) {
    c = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

template <typename Map>
std::string mapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c;
    size_t n = decodeAt(s, i, c);
    if (c < 0) {
      out.push_back(s[i]);
    } else {
      utf8proc_uint8_t buf[4];
      auto len = utf8proc_encode_char(map(c), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t c;
    size_t n = decodeAt(s, begin, c);
    if (c < 0 || !isUnicodeSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t c;
    size_t n = decodeAt(s, start, c);
    if (c < 0 || start + n != end || !isUnicodeSpace(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::string toLowerUnicode(std::string_view s) { return mapCase(s, utf8proc_tolower); }
std::string toUpperUnicode(std::string_view s) { return mapCase(s, utf8proc_toupper); }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool endsWithFold(std::string_view s, std::string_view suffixLowerASCII) {
  if (s.size() < suffixLowerASCII.size()) return false;
  return toLowerASCII(s.substr(s.size() - suffixLowerASCII.size())) == suffixLowerASCII;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool parseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // from_chars takes no "+" and would accept "-" itself, so the sign is handled here.
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr unsigned long long kMaxPositive = 9223372036854775807ULL;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    out = static_cast<long long>(0 - magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<long long>(magnitude);
  }
  return true;
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string_view body = s;
  if (body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return false;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (ptr != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) return false;
  return ec == std::errc();
}

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string percentEncode(std::string_view s, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


bool percentDecode(std::string_view s, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string queryEscape(std::string_view s) { return percentEncode(s, true); }
std::string pathEscape(std::string_view s) { return percentEncode(s, false); }

bool queryUnescape(std::string_view s, std::string& out) { return percentDecode(s, true, out); }

bool pathUnescape(std::string_view s, std::string& out) { return percentDecode(s, false, out); }

std::string withoutUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
    size_t host = at + 3;
    size_t end = host;
    while (end < text.size() && std::string_view("/?#\"' <>").find(text[end]) == std::string_view::npos &&
           static_cast<unsigned char>(text[end]) > 0x20) {
      ++end;
    }
    size_t atSign = text.substr(host, end - host).rfind('@');
    out.append(text.substr(from, host - from));
    from = atSign == std::string_view::npos ? host : host + atSign + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string escapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string headerParamEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace vemora
