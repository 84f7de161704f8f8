#include "erp/erp_json.h"

#include <cmath>

#include "core/text.h"
#include "core/text_forms.h"

namespace vemora {
namespace {

// The text of a member that reports a failure; "" when it reports none.
std::string failureText(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return "";
  std::string text = trimSpace(asString(*it));
  return toLowerASCII(text) == "null" ? "" : text;
}

// From a const answer the items are copied; from a movable one they are moved out.
template <class Answer>
std::vector<Json> dataItems(Answer& answer) {
  std::vector<Json> items;
  if (!answer.is_object()) return items;
  auto data = answer.find("data");
  if (data == answer.end() || !(data->is_array() || data->is_object())) return items;
  for (auto& e : *data) {
    if (e.is_object()) items.push_back(std::move(e));
  }
  return items;
}

}  // namespace

std::string asString(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::boolean:
      return formatBool(value.get<bool>());
    // Answers are read with numbers as doubles: an identifier beyond 2^53 reads as the
    // double nearest to it, like every other client of the ERP sees it.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return formatFloatPlain(value.get<double>());
    default:
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::optional<std::string> erpIDMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_number_unsigned()) return std::to_string(it->get<Json::number_unsigned_t>());
  if (it->is_number_integer()) {
    auto value = it->get<Json::number_integer_t>();
    if (value < 0) return std::nullopt;
    return std::to_string(value);
  }
  if (it->is_number_float()) {
    // A whole number written with a fraction ("17.0") names the same object while it is exact.
    double value = it->get<double>();
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (!(value >= 0 && value <= kExact) || value != std::floor(value)) return std::nullopt;
    return std::to_string(static_cast<long long>(value));
  }
  if (!it->is_string()) return std::nullopt;
  std::string text = trimSpace(it->get<std::string>());
  if (text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return text;
}

std::string memberString(const Json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it == object.end() ? "" : asString(*it);
}

std::vector<Json> toItems(const Json& answer) {
  std::vector<Json> items;
  if (!answer.is_object()) return items;
  auto data = answer.find("data");
  if (data != answer.end() && data->is_array()) {
    for (const auto& e : *data) {
      if (e.is_object()) items.push_back(e);
    }
    return items;
  }
  for (const auto& member : answer) {
    if (member.is_object()) items.push_back(member);
  }
  return items;
}

std::vector<Json> erpDataItems(const Json& answer) { return dataItems(answer); }

std::vector<Json> erpDataItems(Json&& answer) { return dataItems(answer); }

std::string erpRefusalText(const Json& answer) {
  if (!answer.is_object()) return "";
  std::string text = failureText(answer, "ErrorText");
  return text.empty() ? failureText(answer, "error") : text;
}

}  // namespace vemora
