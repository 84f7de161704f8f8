/*
 * Matches NUL-terminated UTF-8 text against a LIKE pattern through two functions that call each
 * other. One walks pattern and text side by side until it meets a "%"; the other finds each later
 * place where the character after that "%" occurs and restarts the first from there. A
 * three-valued result travels back up so that outer searches can stop early, and sqlLike reports
 * only Yes as true.
 */
#include "query/sql_like.h"

#include <cstring>

namespace vemora {

namespace {

constexpr unsigned kMatchAll = '%';
constexpr unsigned kMatchOne = '_';

// No rules out just the current start; NoEvenWithWildcard says the text ran out, so an earlier "%"
// gains nothing by starting later. For "%a%b" on "aaaa" the search for "b" reaches the end, and
// the search for "a" stops after its first hit instead of trying all four.
enum class Match { Yes, No, NoEvenWithWildcard };

// Value bits of a lead byte 0xC0..0xFF.
constexpr unsigned char kLeadBits[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

unsigned asciiLower(unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
unsigned asciiUpper(unsigned c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

unsigned readChar(const unsigned char*& p) { return *p < 0x80 ? *p++ : sqlUtf8Read(p); }

// After a "%": the rest of the pattern matched against every later start in the text.
Match matchAfterWildcard(const unsigned char* pattern, const unsigned char* text);

Match compare(const unsigned char* pattern, const unsigned char* text) {
  unsigned c;
  while ((c = readChar(pattern)) != 0) {
    if (c == kMatchAll) return matchAfterWildcard(pattern, text);
    unsigned c2 = readChar(text);
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && asciiLower(c) == asciiLower(c2)) continue;
    // c is not 0 here, so once c2 is the text's NUL none of the three tests passes and the loop
    // ends before reading beyond it: "a_" on "a" is No.
    if (c == kMatchOne && c2 != 0) continue;
    return Match::No;
  }
  return *text == 0 ? Match::Yes : Match::No;
}

Match matchAfterWildcard(const unsigned char* pattern, const unsigned char* text) {
  unsigned c;
  // Runs of "%" and "_" collapse; each "_" still takes one character of the text.
  while ((c = readChar(pattern)) == kMatchAll || c == kMatchOne) {
    if (c == kMatchOne && sqlUtf8Read(text) == 0) return Match::NoEvenWithWildcard;
  }
  if (c == 0) return Match::Yes;
  if (c < 0x80) {
    // A byte scan is enough for ASCII, since the bytes of a multi-byte character are all 0x80 or
    // above. Both cases go into the stop set; for a non-letter they are the same byte.
    const char stop[3] = {static_cast<char>(asciiUpper(c)), static_cast<char>(asciiLower(c)), 0};
    for (;;) {
      text += std::strcspn(reinterpret_cast<const char*>(text), stop);
      if (*text == 0) break;
      ++text;
      Match m = compare(pattern, text);
      if (m != Match::No) return m;
    }
  } else {
    unsigned c2;
    while ((c2 = readChar(text)) != 0) {
      if (c2 != c) continue;
      Match m = compare(pattern, text);
      if (m != Match::No) return m;
    }
  }
  return Match::NoEvenWithWildcard;
}

}  // namespace

unsigned sqlUtf8Read(const unsigned char*& p) {
  unsigned c = *p++;
  if (c >= 0xc0) {
    // For the bytes D0 96 the table gives 0x10, and (0x10 << 6) + 0x16 = 0x416. A NUL is no
    // continuation byte, so a character cut short at the end of the text does not carry the
    // pointer past it.
    c = kLeadBits[c - 0xc0];
    while ((*p & 0xc0) == 0x80) c = (c << 6) + (0x3f & *p++);
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  return c;
}

bool sqlLike(const char* pattern, const char* text) {
  return compare(reinterpret_cast<const unsigned char*>(pattern), reinterpret_cast<const unsigned char*>(text)) ==
         Match::Yes;
}

}  // namespace vemora
