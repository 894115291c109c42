#include "platform/util/readable_text.h"

#include <gtest/gtest.h>

#include "platform/util/checksums.h"

namespace Nelvor::Util {
namespace {

TEST(ReadableTextTest, TimeSpans) {
  const struct {
    Poco::Timespan span;
    const char* text;
  } kCases[] = {
      {Poco::Timespan(59, 0), "few seconds ago\n"},
      {Poco::Timespan(0, 0, 1, 0, 0), "1 minute ago\n"},
      {Poco::Timespan(0, 0, 59, 59, 0), "59 minutes ago\n"},
      {Poco::Timespan(0, 1, 30, 0, 0), "1 hour ago\n"},
      {Poco::Timespan(1, 0, 0, 0, 0), "1 day ago\n"},
      {Poco::Timespan(8, 5, 0, 0, 0), "8 days ago\n"},
      {Poco::Timespan(-5, 0), "few seconds ago\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(readableTimeSpan(c.span), c.text);
}

TEST(ReadableTextTest, SanitizeRemovesEncodedAndPlainTags) {
  const struct {
    const char* in;
    bool escape;
    const char* out;
  } kCases[] = {
      {"%3CScRiPt%3Ealert(1)%3c/script%3e", false, "alert(1)"},
      {"a &lt;b&gt;bold&lt;/b&gt; c", false, "a bold c"},
      {"x &#060y", false, "x <y"},
      {"1 < 2", true, "1 &lt; 2"},
      {"say \"hi\" (it's)", true, "say &#34;hi&#34; &#40;it&#39;s&#41;"},
      {"<b>name</b>", true, "name"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitizeString(c.in, c.escape), c.out) << c.in;
}

TEST(ChecksumsTest, Sha1Hex) {
  EXPECT_EQ(getSHA1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(getSHA1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace Nelvor::Util
