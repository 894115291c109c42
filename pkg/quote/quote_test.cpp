#include "pkg/quote/quote.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(QuoteTest, EscapesLikeAQuotedLiteral) {
  const struct {
    std::string in, want;
  } kCases[] = {
      {"", "\"\""},
      {"maestro-1", "\"maestro-1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"C:\\dir\\file", "\"C:\\\\dir\\\\file\""},  // a Windows path shows doubled backslashes
      {"line\nnext\ttab\rcr", "\"line\\nnext\\ttab\\rcr\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"h\xc3\xa9 \xe2\x86\x90 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x86\x90 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\xff\""},                        // invalid UTF-8 is escaped byte by byte
      {"a\xc3", "\"a\\xc3\""},                      // a cut-off sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},               // an overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},      // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\x80x", "\"\\x80x\""},                      // a stray continuation byte
  };
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.in;

  std::string out = "held by ";
  AppendQuoted(out, "m\"1");
  EXPECT_EQ(out, "held by \"m\\\"1\"");
}

TEST(QuoteTest, Utf8SequenceLength) {
  EXPECT_EQ(Utf8SequenceLength(""), 0u);
  EXPECT_EQ(Utf8SequenceLength("a\xff"), 1u);
  EXPECT_EQ(Utf8SequenceLength("\xc3\xa9z"), 2u);
  EXPECT_EQ(Utf8SequenceLength("\xe2\x86\x90"), 3u);
  EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(Utf8SequenceLength("\xe0\x80\x80"), 0u);  // overlong
  EXPECT_EQ(Utf8SequenceLength("\xe2\x86"), 0u);      // cut off
}

}  // namespace
}  // namespace hx
