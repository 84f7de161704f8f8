// The JSON reader every outside text goes through, and the request-body decoders on top of
// it: no input crashes them, an accepted value is never nested deeper than the limit, a text
// that opens more containers than the limit is refused as too deep, and an accepted value
// written out reads back as the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json_answer.h"
#include "core/json_read.h"
#include "erp/request_body.h"
#include "fuzz_support.h"

namespace {

using vemora::Json;

// Counted without recursion, so a deep value cannot exhaust the stack here either.
int nestingOf(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& element : *value) todo.emplace_back(&element, depth + 1);
  }
  return deepest;
}

// Containers opened at the start of the text (white space between them aside).
int leadingOpens(std::string_view text) {
  int opens = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      ++opens;
      if (c == '{') break;  // an object needs a key before it can nest further
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      break;
    }
  }
  return opens;
}

void checkReaders(std::string_view text) {
  auto whole = vemora::readJSON(text);
  auto first = vemora::readFirstJSON(text);
  if (leadingOpens(text) > vemora::kMaxJSONDepth) {
    FUZZ_CHECK(!whole && whole.error() == vemora::JSONReadError::tooDeep);
    FUZZ_CHECK(!first && first.error() == vemora::JSONReadError::tooDeep);
  }
  if (first) FUZZ_CHECK(nestingOf(*first) <= vemora::kMaxJSONDepth);
  if (!whole) return;
  FUZZ_CHECK(nestingOf(*whole) <= vemora::kMaxJSONDepth);
  FUZZ_CHECK(first && *first == *whole);
  auto again = vemora::readJSON(whole->dump());
  FUZZ_CHECK(again && *again == *whole);
}

void checkBodyDecoders(std::string_view text) {
  if (auto body = vemora::decodeBodyObject(text)) {
    FUZZ_CHECK(body->is_object());
    std::string s;
    bool b = false;
    long long n = 0;
    vemora::takeText(*body, "erp_url", s);
    vemora::takeBool(*body, "force", b);
    vemora::takeInt(*body, "house_id", n);
  }
  vemora::decodeTextMember(text, "region");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vemora::fuzz::bytesOf(data, size);
  checkReaders(text);
  checkBodyDecoders(text);
  return 0;
}
