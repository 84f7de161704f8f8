#pragma once
// The database's LIKE as the searches use it, for answering them without the database:
// "%" matches any run of characters, "_" exactly one character of UTF-8 text, there is no
// escape character, and only ASCII letters match regardless of case. Both texts end at
// their first NUL byte, as the database reads them. Stateless and thread-safe.

namespace vemora {

// The database's decoding of one UTF-8 character at *p (advanced past it): a lead byte
// takes every following continuation byte; an overlong, surrogate or non-character value
// reads as U+FFFD; a stray continuation byte is a character of its own.
unsigned sqlUtf8Read(const unsigned char*& p);

// true when `text` is LIKE `pattern`.
bool sqlLike(const char* pattern, const char* text);

}  // namespace vemora
