#include "geocode/nominatim_query.h"

#include <re2/re2.h>

namespace vemora {
namespace {

// RE2 gives what the rules need: leftmost-first alternation (so "дер" is tried after "д"
// fails to be followed by white space), (?i) with Unicode case folding, and \s = [\t\n\f\r ].
const RE2& countryPrefix() {
  static const RE2 re("(?i)^Россия,\\s*");
  return re;
}

const RE2& typeAbbreviation() {
  static const RE2 re("(?i)(^|[\\s,])(г|ул|д|корп|стр|пос|с|дер|пер|пр-кт|б-р|кв)\\.?\\s+");
  return re;
}

const RE2& whiteSpaceRun() {
  static const RE2 re("\\s+");
  return re;
}

void replaceAllLiteral(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string cleanNominatimQuery(std::string_view query) {
  std::string q(query);
  RE2::GlobalReplace(&q, countryPrefix(), "");
  RE2::GlobalReplace(&q, typeAbbreviation(), "\\1");
  RE2::GlobalReplace(&q, whiteSpaceRun(), " ");
  replaceAllLiteral(q, ", ,", ",");
  return q;
}

}  // namespace vemora
