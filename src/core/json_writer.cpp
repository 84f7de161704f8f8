/*
 * Encodes a JSON tree as compact text by walking it recursively and appending to a single string.
 * One template serves both key orders, because it writes members in whatever order the object
 * yields them. Keys and string values go through the same escaping. The walk takes one call per
 * nesting level, so the depth of the value decides how much stack it needs.
 */
#include "core/json_writer.h"

#include <algorithm>
#include <cstdio>
#include <utf8proc.h>

#include "core/text_forms.h"

namespace vemora {
namespace {

template <typename J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      out += "null";
      return;
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case J::value_t::number_integer:
      out += std::to_string(v.template get<long long>());
      return;
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<unsigned long long>());
      return;
    case J::value_t::number_float:
      out += formatFloatJSON(v.template get<double>());
      return;
    case J::value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>());
      return;
    case J::value_t::binary:
      // JSON has no form for raw bytes, so a binary value is written as null.
      out += "null";
      return;
    case J::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case J::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, it.key());
        out.push_back(':');
        appendValue(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // Only one byte is skipped after a decoding error, so the loop moves on and valid text right
    // behind it is kept: the bytes FF FE 41 give two replacement escapes and then "A".
    if (n <= 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two separators are legal in JSON strings but ended a line in older JavaScript, where
    // they would break a string literal.
    if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
}

OrderedJson objectInKeyOrder(std::vector<std::pair<std::string, OrderedJson>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson object = OrderedJson::object();
  // OrderedJson keeps insertion order, so adding the sorted members fixes the output order. Keys
  // should be distinct: a repeated one overwrites the earlier value, and the sort does not fix
  // which comes last.
  for (auto& [key, value] : members) object[key] = std::move(value);
  return object;
}

std::string encodeJSON(const Json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string encodeJSON(const OrderedJson& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace vemora
