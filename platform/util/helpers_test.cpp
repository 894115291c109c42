// Tables of cases for the text, version and authentication helpers.
#include "platform/util/helpers.h"

#include <gtest/gtest.h>

namespace Nelvor::Util {
namespace {

TEST(CompareVersionsTable, NewerAndOlder) {
  const struct {
    const char* first;
    const char* second;
    bool newer;  // older-than flag clear
    bool older;  // older-than flag set
  } kCases[] = {
      {"1.0.0.10", "1.0.0.9", true, false},
      {"1.0.0.9", "1.0.0.10", false, true},
      {"1.0.0.x", "1.0.0.0", false, false},       // x counts as 0
      {"2.0.0.0", "02.0.0.0", false, false},      // equal in number, not in text
      {"1 . 2 . 3 . 4", "1.2.3.3", true, false},  // blanks around the dots
      {"1.2.3", "1.2.2", false, false},           // three pieces
      {"1.2.3.4.5", "1.2.3.4", false, false},     // five pieces
      {"", "1.0.0.0", false, false},
      {"1.0.0.0", "", false, false},
      {"1.0.0.0", "1.0.0.0", false, false},
      {"3.0.0.0", "2.9.9.9", true, false},
      {"-1.0.0.0", "0.0.0.0", false, true},
      {"1..0.0", "0.9.0.0", true, false},  // an empty piece counts as 0
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(compareVersions(c.first, c.second, false), c.newer) << c.first << " vs " << c.second;
    EXPECT_EQ(compareVersions(c.first, c.second, true), c.older) << c.first << " vs " << c.second;
  }
}

TEST(CleanHtmlTable, DecodesThenRemovesListedTags) {
  const struct {
    const char* in;
    bool strict;
    const char* out;
  } kCases[] = {
      {"&lt;script&gt;alert(1)&lt;/script&gt;", false, "alert(1)"},
      {"%3CSCRIPT%3Ealert(1)%3C/SCRIPT%3E", false, "alert(1)"},
      {"<b>bold</b>", false, "<b>bold</b>"},
      {"<span>x</span>", true, "x"},
      {"<span>x</span>", false, "<span>x</span>"},
      {"<script src=\"a.js\"></script>", false, "<script src=\"a.js\">"},
      {"a<!-- c -->b", true, "a- c -->b"},
      {"a<!-- c -->b", false, "a<!-- c -->b"},
      {"<TT...>t</tt>", false, "t"},
  };
  for (const auto& c : kCases) EXPECT_EQ(cleanHTML(c.in, c.strict), c.out) << c.in;
}

TEST(AllowBrOnlyTable, KeepsOnlyPlainBreaks) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"line1<BR>line2", "line1<br>line2"},
      {"a<br/>b", "ab"},
      {"a[br]b", "a<br>b"},
      {"<i>x</i><br>", "x<br>"},
      {"%3cbr%3e", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(allowBROnly(c.in), c.out) << c.in;
}

TEST(CreateUuidTable, DigestOfTheText) {
  EXPECT_EQ(createUUIDFromString("").toString(), "d41d8cd9-8f00-b204-e980-0998ecf8427e");
  EXPECT_EQ(createUUIDFromString("abc"), createUUIDFromString("abc"));
  EXPECT_NE(createUUIDFromString("abc"), createUUIDFromString("ABC"));
}

}  // namespace
}  // namespace Nelvor::Util
