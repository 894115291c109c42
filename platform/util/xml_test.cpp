#include "platform/util/xml.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <utility>
#include <vector>

namespace Nelvor::Util {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// How many elements deep the document's tree goes, counted without recursion.
std::size_t treeDepth(const TiXmlNode& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const TiXmlNode*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (node->ToElement()) deepest = std::max(deepest, depth);
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
      todo.emplace_back(child, depth + (child->ToElement() ? 1 : 0));
    }
  }
  return deepest;
}

TEST(XmlTest, ADeepDocumentIsAParseErrorNotACrash) {
  for (const std::string& text :
       {repeat("<a>", 100000), repeat("<a>", 100000) + repeat("</a>", 100000),
        "<?xml version=\"1.0\"?>" + repeat("<a x='1'>", 100000)}) {
    TiXmlDocument doc;
    EXPECT_FALSE(parseXmlDocument(doc, text)) << text.substr(0, 40);
    EXPECT_TRUE(doc.Error());
    EXPECT_EQ(doc.FirstChild(), nullptr);
  }
}

// Each opening piece opens one element and hides a closing tag from a reader that only looks for
// tags, in the ways TinyXML reads them; a document of such pieces, each closed at the end, is
// read like TinyXML's own parse up to the depth limit and refused one level past it.
TEST(XmlTest, TheLimitCountsElementsTheWayTheReaderOpensThem) {
  const struct {
    const char* what;
    std::string open;
  } kPieces[] = {
      {"plain", "<a>"},
      {"attributes", "<a x=\"1\" y='2' z=3>"},
      {"closing tag in a quoted attribute", "<a x=\"</a>\" y='</a>'>"},
      {"closing tag in a comment", "<a><!-- </a> -->"},
      {"closing tag in CDATA", "<a><![CDATA[</a>]]>"},
      {"closing tag in a numeric entity", "<a>&#x</a>x;&#</a>#1;"},
      {"closing tag after a lead byte", "<a>\xc3</a>"},
      {"closing tag in a processing instruction", "<a><?pi </a>"},
      {"closing tag in a declaration", "<a><?xml </a>"},
      {"closing tag in a doctype", "<a><!DOCTYPE </a>"},
      {"byte-order mark before the name",
       "<\xef\xbb\xbf"
       "a>"},
      {"empty sibling", "<b/><a>"},
  };
  for (const auto& piece : kPieces) {
    SCOPED_TRACE(piece.what);
    for (std::size_t depth : {kMaxXmlDepth, kMaxXmlDepth + 1}) {
      const std::string text = repeat(piece.open, depth) + repeat("</a>", depth);
      TiXmlDocument direct;
      direct.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
      ASSERT_FALSE(direct.Error()) << direct.ErrorDesc();
      ASSERT_EQ(treeDepth(direct), depth);
      TiXmlDocument doc;
      EXPECT_EQ(parseXmlDocument(doc, text), depth <= kMaxXmlDepth) << depth;
      if (depth <= kMaxXmlDepth) {
        EXPECT_EQ(treeDepth(doc), depth);
      }
    }
  }
}

// An element one level beyond the bound is refused whether its tag opens, closes itself or is
// cut short at the end: the reader adds it to the tree as soon as it sees the tag.
TEST(XmlTest, AnElementBeyondTheBoundIsRefusedHoweverItsTagEnds) {
  const std::string open = repeat("<a>", kMaxXmlDepth), close = repeat("</a>", kMaxXmlDepth);
  for (const std::string& text : {open + "<c/>" + close, open + "<c></c>" + close, open + "<c"}) {
    SCOPED_TRACE(text.substr(text.size() - 10));
    TiXmlDocument doc;
    EXPECT_FALSE(parseXmlDocument(doc, text));
    EXPECT_LE(treeDepth(doc), kMaxXmlDepth);
  }
}

// Tags that the reader does not open count for nothing, however many there are.
TEST(XmlTest, TagsTheReaderSkipsDoNotCount) {
  const std::string many = repeat("<a>", 5000);
  for (const std::string& text : {
           "<r><!--" + many + "--></r>",
           "<r><![CDATA[" + many + "]]></r>",
           "<r x=\"" + repeat("&lt;a&gt;", 5000) + "\"/>",
           "<r>" + repeat("<a/>", 5000) + repeat("<b></b>", 5000) + "</r>",
           "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r><r>" +
               repeat("<a>", 200) + repeat("</a>", 200) + "</r>",
       }) {
    TiXmlDocument doc;
    EXPECT_TRUE(parseXmlDocument(doc, text)) << text.substr(0, 60);
  }
}

TEST(XmlTest, TheTextEndsAtItsFirstZeroByte) {
  TiXmlDocument cut;
  EXPECT_FALSE(parseXmlDocument(cut, std::string("<r><!--") + '\0' + "ab" + repeat("<a>", 100000)));
  TiXmlDocument whole;
  EXPECT_TRUE(parseXmlDocument(whole, std::string("<r/>") + '\0' + repeat("<a>", 100000)));
  ASSERT_NE(whole.RootElement(), nullptr);
  EXPECT_STREQ(whole.RootElement()->Value(), "r");
}

}  // namespace
}  // namespace Nelvor::Util
