#pragma once
// Cleaning of an address text before it goes to Nominatim.

#include <string>
#include <string_view>

namespace vemora {

// In order: drop a leading "Россия," with the white space after it; drop the type
// abbreviations (г, ул, д, корп, стр, пос, с, дер, пер, пр-кт, б-р, кв) with an optional dot
// and the white space after them, keeping the one separator before them; collapse white space
// runs to one blank; turn ", ," into ",". Case-insensitive over Cyrillic, leftmost-first,
// "\s" = ASCII space, tab, LF, FF, CR. The text is not trimmed.
std::string cleanNominatimQuery(std::string_view query);

}  // namespace vemora
