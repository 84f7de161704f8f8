#include "query/capitalize.h"

#include <utf8proc.h>

#include "core/text.h"

namespace vemora {

std::string capitalizeFirst(std::string_view s) {
  std::string t = trimSpace(s);
  if (t.empty()) return t;
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data()),
                            static_cast<utf8proc_ssize_t>(t.size()), &c);
  // An invalid first byte is not a character: it stays as it is, like the rest.
  if (n <= 0) return t;
  size_t len = static_cast<size_t>(n);
  return toUpperUnicode(std::string_view(t).substr(0, len)) + t.substr(len);
}

namespace {

std::string wrapped(std::string_view s) {
  std::string p;
  p.reserve(s.size() + 2);
  p.push_back('%');
  p.append(s);
  p.push_back('%');
  return p;
}

}  // namespace

std::array<std::string, 3> likePatterns(std::string_view q) {
  return {wrapped(q), wrapped(capitalizeFirst(q)), wrapped(toUpperUnicode(q))};
}

}  // namespace vemora
