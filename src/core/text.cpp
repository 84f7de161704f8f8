#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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
std::string headerParamEscape(std::string_view s) { return percentEncode(s, false); }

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

// ---- Secrets in outside text -----------------------------------------------------------

namespace {

// A text decoded by some layers: its bytes and, for each byte, where the unit that spelled it
// (an escape, or the byte itself) starts in the layer below; empty for the text as it is.
// Four bytes a byte: the texts decoded are bounded (see kMaskedBytes and kExcerptMargin).
struct Spelled {
  std::string bytes;
  std::vector<uint32_t> unitStart;
};

// Layers decoded at most; a text that still changes after them is not read with confidence.
constexpr int kMaxLayers = 6;

bool hexDigits(std::string_view s, size_t at, size_t count, long& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    int d = hexValue(s[i]);
    if (d < 0) return false;
    value = value * 16 + d;
  }
  return true;
}

void appendCodePoint(std::string& out, long cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isScalarValue(long cp) { return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// "\uXXXX", a surrogate pair as two of them; 0 when there is none at `at`.
size_t jsonUnicodeEscape(std::string_view s, size_t at, std::string& out) {
  long cp = 0;
  if (!hexDigits(s, at + 2, 4, cp)) return 0;
  if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(at + 6, 2) == "\\u") {
    long low = 0;
    if (hexDigits(s, at + 8, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
      appendCodePoint(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      return 12;
    }
  }
  if (!isScalarValue(cp)) return 0;
  appendCodePoint(out, cp);
  return 6;
}

size_t backslashEscape(std::string_view s, size_t at, std::string& out) {
  if (at + 1 >= s.size()) return 0;
  char c = s[at + 1];
  long value = 0;
  switch (c) {
    case 'u':
      return jsonUnicodeEscape(s, at, out);
    case 'x':
      if (!hexDigits(s, at + 2, 2, value)) return 0;
      out.push_back(static_cast<char>(value));
      return 4;
    case 'n': out.push_back('\n'); return 2;
    case 'r': out.push_back('\r'); return 2;
    case 't': out.push_back('\t'); return 2;
    case 'b': out.push_back('\b'); return 2;
    case 'f': out.push_back('\f'); return 2;
    case '/': case '\\': case '"': case '\'':
      out.push_back(c);
      return 2;
    default:
      return 0;
  }
}

// Named references of the characters a key or a URL may hold.
constexpr std::pair<std::string_view, char> kNamedReferences[] = {
    {"amp", '&'},    {"lt", '<'},      {"gt", '>'},      {"quot", '"'},    {"apos", '\''},   {"sol", '/'},
    {"bsol", '\\'},  {"percnt", '%'},  {"plus", '+'},    {"equals", '='},  {"num", '#'},     {"colon", ':'},
    {"semi", ';'},   {"period", '.'},  {"comma", ','},   {"lowbar", '_'},  {"hyphen", '-'},  {"dash", '-'},
    {"excl", '!'},   {"quest", '?'},   {"commat", '@'},  {"lsqb", '['},    {"rsqb", ']'},    {"lpar", '('},
    {"rpar", ')'},   {"ast", '*'},     {"dollar", '$'},  {"Hat", '^'},     {"grave", '`'},   {"lcub", '{'},
    {"rcub", '}'},   {"verbar", '|'},  {"vert", '|'},    {"tilde", '~'},   {"Tab", '\t'},    {"NewLine", '\n'},
};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "&#47;", "&#x2F;" (the semicolon may be missing) or "&sol;"; 0 when there is none at `at`.
size_t htmlReference(std::string_view s, size_t at, std::string& out) {
  size_t i = at + 1;
  if (i < s.size() && s[i] == '#') {
    bool hex = i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X');
    i += hex ? 2 : 1;
    size_t digitsStart = i;
    long cp = 0;
    for (; i < s.size() && i - digitsStart < 8; ++i) {
      int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + d;
    }
    if (i == digitsStart || !isScalarValue(cp)) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    appendCodePoint(out, cp);
    return i - at;
  }
  while (i < s.size() && i - at <= 8 && isAlnum(s[i])) ++i;
  if (i >= s.size() || s[i] != ';') return 0;
  std::string_view name = s.substr(at + 1, i - at - 1);
  for (const auto& [known, c] : kNamedReferences) {
    if (known == name) {
      out.push_back(c);
      return i + 1 - at;
    }
  }
  return 0;
}

// Decodes the escape that starts at s[at] into `out`; returns how many bytes it spans, 0 when
// s[at] starts none and stands for itself.
size_t escapeAt(std::string_view s, size_t at, std::string& out) {
  long value = 0;
  switch (s[at]) {
    case '%':
      if (!hexDigits(s, at + 1, 2, value)) return 0;
      out.push_back(static_cast<char>(value));
      return 3;
    case '\\':
      return backslashEscape(s, at, out);
    case '&':
      return htmlReference(s, at, out);
    default:
      return 0;
  }
}

// One layer decoded: every escape replaced by what it stands for, raw line breaks dropped.
Spelled decodeLayer(const Spelled& in) {
  Spelled out;
  out.bytes.reserve(in.bytes.size());
  out.unitStart.reserve(in.bytes.size());
  std::string unit;
  for (size_t i = 0; i < in.bytes.size();) {
    char c = in.bytes[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    unit.clear();
    size_t n = escapeAt(in.bytes, i, unit);
    if (n == 0) {
      unit.push_back(c);
      n = 1;
    }
    for (char b : unit) {
      out.bytes.push_back(b);
      out.unitStart.push_back(static_cast<uint32_t>(i));
    }
    i += n;
  }
  return out;
}

struct Layers {
  std::vector<Spelled> layers;  // the text as it is, then each decoded layer that changed it
  bool complete = true;         // the last layer decodes to itself

  // Where byte `at` of layer `layer` begins in the original text.
  size_t first(size_t layer, size_t at) const {
    for (; layer > 0; --layer) at = layers[layer].unitStart[at];
    return at;
  }
  // Where byte `at` of layer `layer` ends (exclusive) in the original text: the end of the
  // last byte of the unit below that spelled it, down to the text as it is.
  size_t end(size_t layer, size_t at) const {
    std::string sink;
    for (; layer > 0; --layer) {
      size_t start = layers[layer].unitStart[at];
      at = start + std::max<size_t>(escapeAt(layers[layer - 1].bytes, start, sink), 1) - 1;
    }
    return at + 1;
  }
};

Layers decodeLayers(std::string_view text) {
  Layers out;
  out.layers.push_back({std::string(text), {}});
  for (int n = 0;; ++n) {
    Spelled next = decodeLayer(out.layers.back());
    if (next.bytes == out.layers.back().bytes) return out;
    if (n == kMaxLayers) {
      out.complete = false;
      return out;
    }
    out.layers.push_back(std::move(next));
  }
}

bool sameKeyChar(char a, char b) { return a == b || ((a == '+' || a == ' ') && (b == '+' || b == ' ')); }

using Ranges = std::vector<std::pair<size_t, size_t>>;

void findSpellings(const Layers& text, const std::vector<std::string>& secrets, Ranges& found) {
  for (size_t k = 0; k < text.layers.size(); ++k) {
    const std::string& bytes = text.layers[k].bytes;
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      for (auto at = bytes.begin();;) {
        at = std::search(at, bytes.end(), secret.begin(), secret.end(), sameKeyChar);
        if (at == bytes.end()) break;
        size_t i = static_cast<size_t>(at - bytes.begin());
        found.emplace_back(text.first(k, i), text.end(k, i + secret.size() - 1));
        ++at;
      }
    }
  }
}

std::string replaceRanges(std::string_view text, Ranges ranges, std::string_view mask) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < ranges.size();) {
    size_t begin = ranges[i].first, end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first < end; ++i) end = std::max(end, ranges[i].second);
    out.append(text.substr(done, begin - done));
    out.append(mask);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

// Where an escape begins that the end of the text cuts short ("%2", "\\u00", "&#4"): it may
// be the first character of a key. npos when the text ends with none.
size_t unfinishedEscape(std::string_view bytes) {
  std::string sink;
  for (size_t at = bytes.size() > 12 ? bytes.size() - 12 : 0; at < bytes.size(); ++at) {
    if (bytes[at] != '%' && bytes[at] != '\\' && bytes[at] != '&') continue;
    if (escapeAt(bytes, at, sink) > 0) continue;
    bool fragment = std::all_of(bytes.begin() + static_cast<long>(at) + 1, bytes.end(),
                                [](char c) { return isAlnum(c) || c == '#' || c == '\\'; });
    if (fragment) return at;
  }
  return std::string_view::npos;
}

// Where a secret begins in the last bytes of the text: the start (in the original text) of
// the longest tail of any layer that is the beginning of a secret, or of an escape cut short;
// npos when no tail is either.
size_t secretStartInTail(const Layers& text, const std::vector<std::string>& secrets) {
  size_t start = std::string::npos;
  for (size_t k = 0; k < text.layers.size(); ++k) {
    std::string_view bytes = text.layers[k].bytes;
    if (size_t fragment = unfinishedEscape(bytes); fragment != std::string_view::npos) {
      start = std::min(start, text.first(k, fragment));
      bytes = bytes.substr(0, fragment);
    }
    for (const std::string& secret : secrets) {
      for (size_t len = std::min(secret.size(), bytes.size()); len > 0; --len) {
        std::string_view tail = bytes.substr(bytes.size() - len);
        if (std::equal(tail.begin(), tail.end(), secret.begin(), sameKeyChar)) {
          start = std::min(start, text.first(k, bytes.size() - len));
          break;
        }
      }
    }
  }
  return start;
}

// The cut moved back so it splits no UTF-8 character and no escape of any layer.
size_t wholeUnitsCut(std::string_view text, size_t cut) {
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The longest escape ("\uD83D\uDE00") spans 12 bytes; an escape of a deeper layer is made
  // of escapes of this one, each of them kept whole or left out.
  std::string sink;
  for (size_t at = cut > 12 ? cut - 12 : 0; at < cut; ++at) {
    size_t n = escapeAt(text, at, sink);
    if (n > 0 && at + n > cut) return at;
  }
  return cut;
}

// Longer texts are masked up to this length and cut there: a log line or a message quoting
// more is not read by anyone, and the decoded layers cost some bytes for every byte.
constexpr size_t kMaskedBytes = 64 * 1024;
// What an excerpt reads past its length: enough for a key of 256 bytes percent-encoded in all
// the layers decoded, so a key spelled across the end of the excerpt is found and masked.
constexpr size_t kExcerptMargin = 4 * 1024;

std::string maskRead(std::string_view text, const Layers& layers, const std::vector<std::string>& secrets,
                     std::string_view mask) {
  Ranges found;
  findSpellings(layers, secrets, found);
  return found.empty() ? std::string(text) : replaceRanges(text, std::move(found), mask);
}

// The longest start of a masked text, at most `cut` long, that ends neither inside a UTF-8
// character or an escape nor after the beginning of a secret in any spelling.
size_t cutClearOfSecrets(std::string_view masked, size_t cut, const std::vector<std::string>& secrets) {
  for (;;) {
    cut = wholeUnitsCut(masked, cut);
    size_t secretStart = secretStartInTail(decodeLayers(masked.substr(0, cut)), secrets);
    if (secretStart == std::string::npos || secretStart >= cut) return cut;
    cut = secretStart;
  }
}

}  // namespace

std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets, std::string_view mask) {
  if (std::all_of(secrets.begin(), secrets.end(), [](const std::string& s) { return s.empty(); })) {
    return std::string(text);
  }
  if (text.size() <= kMaskedBytes) return maskRead(text, decodeLayers(text), secrets, mask);
  std::string_view read = text.substr(0, wholeUnitsCut(text, kMaskedBytes));
  std::string masked = maskRead(read, decodeLayers(read), secrets, mask);
  masked.resize(cutClearOfSecrets(masked, masked.size(), secrets));
  return masked + fmt::format("... (cut, {} bytes in all)", text.size());
}

OutsideExcerpt outsideTextExcerpt(std::string_view text, size_t maxBytes, const std::vector<std::string>& secrets) {
  bool whole = text.size() <= maxBytes || text.size() - maxBytes <= kExcerptMargin;
  std::string_view read = whole ? text : text.substr(0, wholeUnitsCut(text, maxBytes + kExcerptMargin));
  Layers layers = decodeLayers(read);
  if (!layers.complete) return {{}, !text.empty(), true};
  std::string masked = maskRead(read, layers, secrets, "xxxxx");
  if (whole && masked.size() <= maxBytes) return {std::move(masked), false, false};
  masked.resize(cutClearOfSecrets(masked, std::min(maxBytes, masked.size()), secrets));
  return {std::move(masked), true, false};
}

}  // namespace vemora
