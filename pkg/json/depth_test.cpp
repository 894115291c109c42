#include "pkg/json/depth.h"

#include <gtest/gtest.h>

#include <string>

namespace hx::json {
namespace {

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}
std::string Arrays(std::size_t depth) { return Repeat("[", depth) + Repeat("]", depth); }
std::string Objects(std::size_t depth) {
  return Repeat("{\"a\":", depth) + "1" + Repeat("}", depth);
}

TEST(JsonDepthTest, CountsArraysAndObjectsUpToTheBound) {
  const struct {
    const char* what;
    std::string text;
    bool within;
  } kCases[] = {
      {"arrays at the bound", Arrays(kMaxDepth), true},
      {"arrays past it", Arrays(kMaxDepth + 1), false},
      {"objects at the bound", Objects(kMaxDepth), true},
      {"objects past it", Objects(kMaxDepth + 1), false},
      {"mixed past it", "[" + Objects(kMaxDepth) + "]", false},
      {"brackets in strings do not count", "[\"" + std::string(100000, '[') + "\"]", true},
      {"siblings do not add up", "[" + Repeat("[[]],", 100000) + "[]]", true},
      {"16 MiB of [", std::string(16 << 20, '['), false},
      {"malformed but shallow", "[[1,}", true},
      {"only the first value is read", "[]" + std::string(100000, '['), true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WithinDepth(c.text), c.within) << c.what;
  }
}

TEST(JsonDepthTest, ParseDiscardsDeepAndMalformedTexts) {
  EXPECT_TRUE(Parse(Arrays(kMaxDepth + 1)).is_discarded());
  EXPECT_TRUE(Parse(std::string(16 << 20, '{')).is_discarded());
  EXPECT_TRUE(Parse("{\"a\":").is_discarded());
  const auto deepest = Parse(Objects(kMaxDepth));
  ASSERT_TRUE(deepest.is_object());
  EXPECT_EQ(Parse(R"({"a":[1,{"b":null}]})")["a"][1]["b"], nullptr);
}

}  // namespace
}  // namespace hx::json
