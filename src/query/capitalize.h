#pragma once
// The name patterns of the settlement, street and house searches.

#include <array>
#include <string>
#include <string_view>

namespace vemora {

// Trims the text; an empty text stays empty; otherwise the first code point is replaced by
// its upper-case form (Cyrillic included: ё becomes Ё) and the rest is kept unchanged.
std::string capitalizeFirst(std::string_view s);

// The three LIKE patterns built from a trimmed input q, each wrapped in "%":
// q as typed, capitalizeFirst(q), and q upper-cased by Unicode rules. "%" and "_" in q keep
// their LIKE meaning; nothing is escaped.
std::array<std::string, 3> likePatterns(std::string_view q);

}  // namespace vemora
