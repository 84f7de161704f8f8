#pragma once
// Column values as the database compares and orders them, for answering searches without it.
// A value is kept as its storage class and its text (a NULL as "", an integer as its decimal
// text); reals and blobs are not modelled: a relation holding one is searched by statements.
// Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemora {

enum class ValueClass : uint8_t { Null = 0, Integer = 1, Text = 2 };

// A value packed as one string: its class as the first byte, then its text.
using PackedValue = std::string;

PackedValue packValue(ValueClass cls, std::string_view text);
inline ValueClass packedClass(std::string_view v) { return static_cast<ValueClass>(v[0]); }
inline std::string_view packedText(std::string_view v) { return v.substr(1); }

// The BINARY order of ORDER BY: NULL first, then integers by value, then texts byte by byte
// (a shorter prefix first). Negative, zero or positive like memcmp.
int compareValues(std::string_view a, std::string_view b);

// The affinity a declared column type gives, by the database's rules on the type's name.
enum class Affinity : uint8_t { Integer, Text, Blob, Real, Numeric };
Affinity affinityOfDeclaredType(std::string_view declared);

// The value that "column = ?" with `bound` bound as text is true for, in a column of this
// affinity that holds only NULLs, integers and texts: the text itself, or with a numeric
// affinity the integer a plain integer literal stands for. nullopt when only the database
// can tell (a real-number literal against a numeric column).
std::optional<PackedValue> equalityKey(Affinity affinity, std::string_view bound);

}  // namespace vemora
