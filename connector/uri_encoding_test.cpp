#include "connector/uri_encoding.h"

#include <gtest/gtest.h>

namespace Harbex {
namespace {

TEST(UriEncodingTest, EncodesFormValues) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"x-y_z.~", "x-y_z.~"},
      {"\xC3\xA9", "%C3%A9"},
      {"HxWatchdog(SRV1)", "HxWatchdog%28SRV1%29"},
      {"HxWatchdog(SRV1)\n", "HxWatchdog%28SRV1%29%0A"},
      {"100%+1=2&x", "100%25%2B1%3D2%26x"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(uriEncode(c.in), c.want) << c.in;
}

TEST(UriEncodingTest, EscapesEveryPrintableCharacterButTheUnreservedOnes) {
  for (int c = 0x21; c < 0x7F; ++c) {
    const std::string in(1, static_cast<char>(c));
    const bool unreserved = std::isalnum(c) || in == "-" || in == "." || in == "_" || in == "~";
    EXPECT_EQ(uriEncode(in).size(), unreserved ? 1u : 3u) << in;
  }
}

TEST(UriEncodingTest, Sha1HexIsLowerCaseHex) {
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace Harbex
