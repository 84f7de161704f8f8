#pragma once
// Values read out of the ERP's answers: a member as text (numbers in plain decimal, as the
// ERP's other clients show them), identifiers kept exactly as written, the objects of list
// and search answers, and the ERP's own words of refusal.
// Plain functions of their arguments: no state, no locking. Any JSON value may be given, of
// whatever shape the ERP chose: none of them throws on a value it did not expect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace vemora {

// Plain decimal for numbers (never an exponent), "" for absent or null, "true"/"false".
std::string asString(const Json& value);

// An identifier member of an ERP object, kept exactly as the ERP wrote it: a whole
// non-negative number (one written with a fraction, "17.0", only up to 2^53, where it is
// exact) or a string of ASCII digits (blanks around it trimmed). "" when the
// member is absent, null or blank; nullopt when it holds anything else (true, a list, 1.5,
// "12\n…"), which names no object and must not be sent back as one.
std::optional<std::string> erpIDMember(const Json& object, std::string_view name);

// Member `name` of an object as text; "" when the value is not an object or lacks it.
std::string memberString(const Json& object, std::string_view name);

// Directory search answers: the objects of "data" when it is an array, else every member
// of the answer itself that is an object.
std::vector<Json> toItems(const Json& answer);
// Lists under "data": the objects of the array, or the object values of the object.
std::vector<Json> erpDataItems(const Json& answer);
// The same, moved out of an answer that is not needed afterwards: a long list is held once.
std::vector<Json> erpDataItems(Json&& answer);

// The ERP's own words of refusal in an answer: its "ErrorText", else its "error"; "" for none.
std::string erpRefusalText(const Json& answer);

}  // namespace vemora
