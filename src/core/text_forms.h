#pragma once
// The text forms of values in log lines, messages and answers: quoted texts ("%q" in the log
// formats) and the three forms of reals ("%v" in the log formats, plain decimal, JSON).

#include <string>
#include <string_view>

namespace vemora {

// A text in double quotes with backslash escapes; printable characters, Cyrillic included,
// stay as they are, invalid bytes become \xNN.
std::string quoteText(std::string_view s);

// A real as log lines and messages show it ("%v"): the shortest digits that read back exactly,
// in exponent form ("1e+06", "1e-05") for decimal exponents below -4 or from 6 on.
std::string formatFloatV(double v);

// A real in plain positional notation with the shortest digits that read back exactly
// ("0.000001", "1000000"); never an exponent.
std::string formatFloatPlain(double v);

// A real as JSON writes it: positional, or exponent form below 1e-6 and from 1e21 on.
std::string formatFloatJSON(double v);

inline const char* formatBool(bool b) { return b ? "true" : "false"; }

}  // namespace vemora
