/*
 * Turns values into text for log lines, messages and JSON. Quoting walks the bytes one UTF-8
 * character at a time and keeps or escapes each. The three writers of reals settle non-finite
 * values and zero first, then share one split into decimal digits and a point position, and differ
 * mainly in when they prefer exponent form to positional form. The digits come from the absolute
 * value, so the sign is put back as the last step.
 */
#include "core/text_forms.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utf8proc.h>

namespace vemora {
namespace {

// The category list leaves out controls, format characters, unassigned code points and the
// separators. The plain blank is therefore let through by hand, while a no-break space ends up
// escaped.
bool isPrintable(utf8proc_int32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendEscapedCodePoint(std::string& out, utf8proc_int32_t c) {
  char buf[16];
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

// Shortest round-trip decimal digits of |v| and the position of the decimal point
// relative to them (v = 0.DIGITS * 10^point).
struct Digits {
  std::string digits;
  int point = 0;
};

// Lets to_chars find the shortest digits in scientific form and takes that text apart at the "e".
// 1234.5 is written as 1.2345e+03, which gives digits 12345 and exponent 3, so point is 4. The
// value must be finite, as "inf" and "nan" have no exponent to split at.
Digits shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but not a leading plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  d.point = exp + 1;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Digits& d) {
  std::string out;
  // The point falls before, after or inside the digits: 12 with point -3 gives 0.00012, 1 with
  // point 7 gives 1000000, 12345 with point 4 gives 1234.5.
  if (d.point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out = d.digits + std::string(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.point)) + "." + d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

std::string exponential(const Digits& d, int minExpDigits) {
  std::string out = d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  // One digit moves in front of the point, so the exponent is one less than point. With
  // minExpDigits 2 the result reads 1e-07, with 1 it reads 1e-7.
  int exp = d.point - 1;
  out.append(exp < 0 ? "e-" : "e+");
  std::string e = std::to_string(std::abs(exp));
  if (static_cast<int>(e.size()) < minExpDigits) out.append(static_cast<size_t>(minExpDigits) - e.size(), '0');
  out.append(e);
  return out;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string withSign(double v, std::string body) { return std::signbit(v) ? "-" + body : body; }

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // A failed decode uses up one byte only, so a valid character right after it is still
    // recognised.
    if (n <= 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(s.substr(i, static_cast<size_t>(n)));
    } else {
      appendEscapedCodePoint(out, c);
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

std::string formatFloatV(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = shortestDigits(v);
  int exp = d.point - 1;
  // 123456 has exponent 5 and stays positional; 1234567 has 6 and becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) return withSign(v, exponential(d, 2));
  return withSign(v, positional(d));
}

std::string formatFloatPlain(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return withSign(v, positional(shortestDigits(v)));
}

std::string formatFloatJSON(double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  // Zero has to leave here: it lies below 1e-6 and would come out as 0e+0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  Digits d = shortestDigits(v);
  if (a < 1e-6 || a >= 1e21) return withSign(v, exponential(d, 1));
  return withSign(v, positional(d));
}

}  // namespace vemora
