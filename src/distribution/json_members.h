#pragma once
// Reading the members of a JSON record: an absent or null member keeps its zero value,
// unknown members are ignored, and a member of another type is an error naming its key.

#include <expected>
#include <string>
#include <string_view>

#include "core/json_writer.h"

namespace vemora {

std::expected<void, std::string> readMember(const Json& obj, std::string_view key, std::string& out);
std::expected<void, std::string> readMember(const Json& obj, std::string_view key, bool& out);
// A signed 64-bit integer; a real such as 12.0 or 1e3 is refused.
std::expected<void, std::string> readMember(const Json& obj, std::string_view key, long long& out);

}  // namespace vemora
