// The text rules on arbitrary, also invalid, UTF-8: trimming, Unicode case mapping, the name
// patterns of the searches (capitalizeFirst), the Nominatim query cleaning, the ERP name
// normalisation and the %q form. None crashes; trimming keeps a piece of its input and is
// idempotent; case mapping keeps valid UTF-8 valid; the patterns are wrapped in "%".
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "core/text_forms.h"
#include "erp/directory_objects.h"
#include "fuzz_support.h"
#include "geocode/nominatim_query.h"
#include "query/capitalize.h"

namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

void checkTrim(std::string_view s) {
  std::string t = vemora::trimSpace(s);
  FUZZ_CHECK(s.find(t) != std::string_view::npos);
  FUZZ_CHECK(vemora::trimSpace(t) == t);
  FUZZ_CHECK(vemora::isBlank(s) == t.empty());
}

void checkCaseMapping(std::string_view s) {
  std::string lower = vemora::toLowerUnicode(s);
  std::string upper = vemora::toUpperUnicode(s);
  if (validUTF8(s)) FUZZ_CHECK(validUTF8(lower) && validUTF8(upper));
  vemora::toLowerASCII(s);
}

void checkSearchPatterns(std::string_view s) {
  std::string first = vemora::capitalizeFirst(s);
  FUZZ_CHECK(first.empty() == vemora::trimSpace(s).empty());
  for (const std::string& pattern : vemora::likePatterns(s)) {
    FUZZ_CHECK(pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%');
  }
}

void checkNames(std::string_view s) {
  std::string name = vemora::normalizeName(s);
  // Words joined by single blanks.
  FUZZ_CHECK(name.empty() || (name.front() != ' ' && name.back() != ' '));
  FUZZ_CHECK(name.find("  ") == std::string::npos);
  vemora::cleanNominatimQuery(s);
  std::string quoted = vemora::quoteText(s);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = vemora::fuzz::bytesOf(data, size);
  checkTrim(s);
  checkCaseMapping(s);
  checkSearchPatterns(s);
  checkNames(s);
  return 0;
}
