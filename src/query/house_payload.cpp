/*
 * Packs one value into a tagged byte form and reads it back. The writer picks the tag from the
 * value's class and, for text, from its shape; the reader switches on that tag and rebuilds the
 * text. Values follow each other without separators, so they are read in the order written, with
 * the position handed from one call to the next.
 */
#include "query/house_payload.h"

#include <cstdint>

namespace vemora {

namespace {

enum Tag : char { kNull, kInteger, kText, kGuid, kDecimalText };

constexpr char kHex[] = "0123456789abcdef";

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t readVarint(std::string_view in, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Upper-case digits are refused because the reader prints lower case and could not restore them.
bool isLowerGuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : hexValue(t[i]) < 0) return false;
  }
  return true;
}

// Digits without a leading zero (or "0"), short enough to fit 63 bits.
bool isCanonicalDecimal(std::string_view t) {
  // A leading zero would be lost in the number: "007" would come back as "7", so it is stored as
  // plain text.
  if (t.empty() || t.size() > 18 || (t[0] == '0' && t.size() > 1)) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint64_t decimalValue(std::string_view t) {
  uint64_t v = 0;
  for (char c : t) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

}  // namespace

void appendHousePayload(std::string& out, ValueClass cls, std::string_view text) {
  if (cls == ValueClass::Null) {
    out.push_back(kNull);
  } else if (cls == ValueClass::Integer) {
    out.push_back(kInteger);
    long long v = std::stoll(std::string(text));
    // Small negatives stay short: -3 becomes 5 and 3 becomes 6, one byte each.
    appendVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));  // zigzag
  } else if (isLowerGuid(text)) {
    out.push_back(kGuid);
    std::string_view hex = text;
    for (size_t i = 0; i < hex.size();) {
      if (hex[i] == '-') {
        ++i;
        continue;
      }
      // The groups between dashes have even lengths, so a pair never straddles a dash.
      out.push_back(static_cast<char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
      i += 2;
    }
  } else if (isCanonicalDecimal(text)) {
    out.push_back(kDecimalText);
    appendVarint(out, decimalValue(text));
  } else {
    out.push_back(kText);
    appendVarint(out, text.size());
    out.append(text);
  }
}

// Appends to text without clearing it and leaves at just past the value; at must point to the tag
// of a complete value.
ValueClass readHousePayload(std::string_view in, size_t& at, std::string& text) {
  switch (in[at++]) {
    case kNull:
      return ValueClass::Null;
    case kInteger: {
      uint64_t z = readVarint(in, at);
      // For an odd z the mask is all ones and flips the bits: 5 gives 2, then -3.
      text += std::to_string(static_cast<long long>((z >> 1) ^ (~(z & 1) + 1)));
      return ValueClass::Integer;
    }
    case kGuid:
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        auto b = static_cast<unsigned char>(in[at++]);
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
      }
      return ValueClass::Text;
    case kDecimalText:
      text += std::to_string(readVarint(in, at));
      return ValueClass::Text;
    default: {
      size_t n = readVarint(in, at);
      text.append(in.substr(at, n));
      at += n;
      return ValueClass::Text;
    }
  }
}

}  // namespace vemora
