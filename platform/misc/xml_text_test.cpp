#include "platform/misc/xml_text.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "platform/util/http.h"

namespace Nelvor::Misc {
namespace {

TEST(XmlTextTest, EscapesMarkupControlBytesAndKeepsUtf8) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">Ann & Bob's</a>",
       "&lt;a href=&quot;x&quot;&gt;Ann &amp; Bob&apos;s&lt;/a&gt;"},
      {"tab\there", "tab&#x09;here"},
      {"\x01\x1F", "&#x01;&#x1F;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"&amp;", "&amp;amp;"},
      {"&#65;", "&amp;#65;"},
  };
  for (const auto& c : kCases) EXPECT_EQ(encodeXml(c.in), c.out) << c.in;
  EXPECT_EQ(encodeXml(std::string("a\0b", 3)), "a&#x00;b");
}

TEST(XmlTextTest, OnlyWellFormedHexReferencesToXmlCharactersPass) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"&#x41;", "&#x41;"},
      {"x&#x20AC;y", "x&#x20AC;y"},
      {"&#x0041;&#xd7ff;", "&#x0041;&#xd7ff;"},
      {"&#x10FFFF;", "&#x10FFFF;"},
      {"&#x9;&#xA;&#xD;", "&#x9;&#xA;&#xD;"},
      // Markup after "&#x" used to be copied up to the next ";" or the end.
      {"&#x<b>", "&amp;#x&lt;b&gt;"},
      {"&#x41<script>;", "&amp;#x41&lt;script&gt;;"},
      {"&#x", "&amp;#x"},
      {"&#x;", "&amp;#x;"},
      {"&#x41", "&amp;#x41"},
      {"&#xG;", "&amp;#xG;"},
      // References to characters XML does not allow.
      {"&#x0;", "&amp;#x0;"},
      {"&#x1F;", "&amp;#x1F;"},
      {"&#xFFFE;", "&amp;#xFFFE;"},
      {"&#xD800;", "&amp;#xD800;"},
      {"&#x110000;", "&amp;#x110000;"},
      {"&#x100000000041;", "&amp;#x100000000041;"},
  };
  for (const auto& c : kCases) EXPECT_EQ(encodeXml(c.in), c.out) << c.in;
}

// Whatever the text, the escaped form inside an element parses back to the same text.
TEST(XmlTextTest, EscapedTextReadsBackUnchanged) {
  const char* kTexts[] = {"&#x<b>",   "a < b && c > d", "\"quoted\" 'single'", "&#x41",
                          "&#x;<x/>", "&#xD800;",       "ok &#x41; text"};
  for (const char* text : kTexts) {
    TiXmlDocument doc;
    const std::string xml = "<m>" + encodeXml(text) + "</m>";
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(doc.Error()) << xml;
    const TiXmlElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->FirstChildElement(), nullptr) << xml;
    const std::string back = root->GetText() ? root->GetText() : "";
    // A reference that was in the text reads back as its character.
    if (std::string(text) == "ok &#x41; text") {
      EXPECT_EQ(back, "ok A text");
    } else {
      EXPECT_EQ(back, text) << xml;
    }
  }
}

// File names are data: a name that looks like a reference must read back as the name on disk.
TEST(XmlTextTest, PathFormEscapesEveryAmpersandAndReadsBackAsTheName) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"q&#x41;.txt", "q&amp;#x41;.txt"},
      {"a&#xZZ;b.txt", "a&amp;#xZZ;b.txt"},
      {"R&D <2024>\\'x'", "R&amp;D &lt;2024&gt;\\&apos;x&apos;"},
      {"tab\there", "tab&#x09;here"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeXmlPath(c.in), c.out) << c.in;
    TiXmlDocument doc;
    const std::string xml = "<p>" + encodeXmlPath(c.in) + "</p>";
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_FALSE(doc.Error()) << xml;
    if (std::string(c.in).find('\t') == std::string::npos) {
      EXPECT_STREQ(doc.RootElement()->GetText(), c.in) << xml;
    }
  }
}

TEST(XmlTextTest, ReplyEnvelopeEscapesThroughTheSameFunction) {
  EXPECT_EQ(Util::HTTP::escape("&#x<b>"), encodeXml("&#x<b>"));
  EXPECT_EQ(Util::HTTP::getXMLResult("t", 1, "&#x<b>"),
            "<commands><command><type>t</type><result>1</result><message>&amp;#x&lt;b&gt;"
            "</message></command></commands>");
}

}  // namespace
}  // namespace Nelvor::Misc
