// The shared reader of outside JSON: the nesting limit, whole texts and first values.

#include <gtest/gtest.h>

#include "core/json_read.h"

using namespace vemora;

namespace {

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "0" + std::string(depth, '}');
}

}  // namespace

TEST(ReadJSON, NestingLimitAndTextForms) {
  using enum JSONReadError;
  struct Case {
    std::string label;
    std::string text;
    std::optional<JSONReadError> whole;  // readJSON: nullopt when it reads
    std::optional<JSONReadError> first;  // readFirstJSON
  } cases[] = {
      {"arrays at the limit", arrays(kMaxJSONDepth), std::nullopt, std::nullopt},
      {"objects at the limit", objects(kMaxJSONDepth), std::nullopt, std::nullopt},
      {"arrays one past", arrays(kMaxJSONDepth + 1), tooDeep, tooDeep},
      {"objects one past", objects(kMaxJSONDepth + 1), tooDeep, tooDeep},
      {"200,000 arrays", arrays(200000), tooDeep, tooDeep},
      {"200,000 objects", objects(200000), tooDeep, tooDeep},
      {"deep and unclosed", std::string(200000, '['), tooDeep, tooDeep},
      {"deep after a shallow member", R"({"ok":1,"junk":)" + arrays(200000) + "}", tooDeep, tooDeep},
      {"white space around", " \n{\"a\":[1,2]}\t ", std::nullopt, std::nullopt},
      {"trailing bytes", R"({"a":1} trailing)", invalid, std::nullopt},
      {"deep trailing bytes", "{}" + arrays(200000), invalid, std::nullopt},
      {"empty", "", invalid, invalid},
      {"broken", R"({"a":)", invalid, invalid},
      {"html", "<html>oops</html>", invalid, invalid},
  };
  for (const auto& c : cases) {
    for (bool whole : {true, false}) {
      auto got = whole ? readJSON(c.text) : readFirstJSON(c.text);
      auto want = whole ? c.whole : c.first;
      std::string label = c.label + (whole ? " (whole)" : " (first)");
      ASSERT_EQ(got.has_value(), !want.has_value()) << label;
      if (want) {
        EXPECT_EQ(got.error(), *want) << label;
      } else {
        // A value that was read is safe to copy, compare and print.
        Json copy = *got;
        EXPECT_EQ(copy, *got) << label;
        EXPECT_FALSE(copy.dump().empty()) << label;
      }
    }
  }
}

TEST(JSONValueLimit, AListOfMoreValuesThanTheLimitIsRefused) {
  auto list = [](size_t n) {
    std::string text = "{\"data\":[";
    for (size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
  };
  // The object, the array and the items.
  EXPECT_TRUE(readJSON(list(kMaxJSONValues - 2)));
  auto refused = readFirstJSON(list(kMaxJSONValues - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), JSONReadError::tooMany);
}
