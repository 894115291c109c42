#include "connector/reply_parser.h"

#include <Poco/Exception.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace Harbex {
namespace {

using Poco::XML::XMLChar;
using Poco::XML::XMLString;

// Writes down every event with all that it carries.
class Recorder : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  std::vector<std::string> events;

  void setDocumentLocator(const Poco::XML::Locator*) override { events.push_back("locator"); }
  void startDocument() override { events.push_back("startDocument"); }
  void endDocument() override { events.push_back("endDocument"); }
  void startElement(const XMLString& uri, const XMLString& local, const XMLString& qname,
                    const Poco::XML::Attributes& attributes) override {
    std::string e = "start " + uri + "|" + local + "|" + qname;
    for (int i = 0; i < attributes.getLength(); ++i) {
      e += " [" + attributes.getURI(i) + "|" + attributes.getLocalName(i) + "|" +
           attributes.getQName(i) + "=" + attributes.getValue(i) + "|" + attributes.getType(i) +
           "]";
    }
    events.push_back(e);
  }
  void endElement(const XMLString& uri, const XMLString& local, const XMLString& qname) override {
    events.push_back("end " + uri + "|" + local + "|" + qname);
  }
  void characters(const XMLChar ch[], int start, int length) override {
    events.push_back("chars " + std::string(ch + start, static_cast<std::size_t>(length)));
  }
  void ignorableWhitespace(const XMLChar ch[], int start, int length) override {
    events.push_back("ws " + std::string(ch + start, static_cast<std::size_t>(length)));
  }
  void processingInstruction(const XMLString& target, const XMLString& data) override {
    events.push_back("pi " + target + " " + data);
  }
  void startPrefixMapping(const XMLString& prefix, const XMLString& uri) override {
    events.push_back("map " + prefix + "=" + uri);
  }
  void endPrefixMapping(const XMLString& prefix) override { events.push_back("unmap " + prefix); }
  void skippedEntity(const XMLString& name) override { events.push_back("skipped " + name); }
  void startDTD(const XMLString& name, const XMLString& publicId,
                const XMLString& systemId) override {
    events.push_back("dtd " + name + " " + publicId + " " + systemId);
  }
  void endDTD() override { events.push_back("endDTD"); }
  void startEntity(const XMLString& name) override { events.push_back("entity " + name); }
  void endEntity(const XMLString& name) override { events.push_back("endEntity " + name); }
  void startCDATA() override { events.push_back("cdata"); }
  void endCDATA() override { events.push_back("endCDATA"); }
  void comment(const XMLChar ch[], int start, int length) override {
    events.push_back("comment " + std::string(ch + start, static_cast<std::size_t>(length)));
  }
};

// The events and the fault (class name and display text, empty when none) of one parse.
struct Outcome {
  std::vector<std::string> events;
  std::string fault;
};

Outcome withLibraryParser(const std::string& xml) {
  Recorder recorder;
  std::istringstream in(xml);
  Outcome out;
  try {
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&recorder);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&recorder));
    Poco::XML::InputSource source(in);
    parser.parse(&source);
  } catch (const Poco::Exception& e) {
    out.fault = std::string(e.className()) + ": " + e.displayText();
  }
  out.events = recorder.events;
  return out;
}

Outcome withReplyParser(const std::string& xml) {
  Recorder recorder;
  std::istringstream in(xml);
  Outcome out;
  try {
    parseSaxReply(in, recorder, recorder);
  } catch (const Poco::Exception& e) {
    out.fault = std::string(e.className()) + ": " + e.displayText();
  }
  out.events = recorder.events;
  return out;
}

// Many distinct names, each used more than once, so that names share and retake the slots of
// the name table.
std::string manyNames() {
  std::string xml = "<r xmlns:p=\"urn:p\" xmlns=\"urn:d\">";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string n = "n" + std::to_string(i);
      xml += "<" + n + ">" + std::to_string(round) + "</" + n + "><p:" + n + "/>";
    }
  }
  return xml + "</r>";
}

std::string repeatedUnderPrefixes() {
  std::string xml = "<r xmlns:a=\"urn:u\" xmlns:b=\"urn:u\">";
  for (int i = 0; i < 50; ++i) {
    xml += i % 3 == 0   ? "<a:e><a:k>1</a:k></a:e>"
           : i % 3 == 1 ? "<b:e><b:k>2</b:k></b:e>"
                        : "<e><k/></e>";
  }
  return xml + "</r>";
}

TEST(ReplyParserTest, GivesTheLibraryParsersEventsAndFaults) {
  const std::string kCases[] = {
      "<commands><command><result>1</result><message>ok</message></command></commands>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <a>x</a>\n  <b/>\n</r>\n",
      // Default namespace, prefixes, a prefix bound again to another URI inside, the same local
      // name under two prefixes, and an element without a namespace under the default one.
      "<x:r xmlns:x=\"urn:a\" xmlns=\"urn:d\"><x:a>1</x:a><a>2</a>"
      "<y:a xmlns:y=\"urn:a\">3</y:a><x:b xmlns:x=\"urn:other\"><x:a>4</x:a></x:b>"
      "<c xmlns=\"\">5</c><x:a>6</x:a></x:r>",
      // Attributes (plain, prefixed, namespace declarations, a defaulted one from the DTD), and
      // elements without attributes after elements with them.
      "<!DOCTYPE r [<!ATTLIST e d CDATA \"dv\">]>"
      "<r xmlns:q=\"urn:q\"><e a=\"1\" q:b=\"2\">t</e><e/><f k=\"&amp;\"/><f/></r>",
      // Character references, entities, CDATA, comments, processing instructions, UTF-8.
      "<!DOCTYPE r [<!ENTITY w \"world\">]><r>&lt;&#x41;&w;<![CDATA[<raw>]]><!-- c -->"
      "<?pi data?>\xC3\xA9\xE2\x82\xAC</r>",
      manyNames(),
      // One sequence of local names under changing prefixes, so that a name guessed from the
      // tag before is often another's.
      repeatedUnderPrefixes(),
      // Replies that are not well-formed, or not complete.
      "",
      "not xml",
      "<r><a>1</a><b>2</c></r>",
      "<r><u:a>1</u:a></r>",
      "<r><a>1</a></r><junk/>",
      "<r><a>1</a><b>trunc",
      "<r><a x=\"1\" x=\"2\"/></r>",
      "<r>&undefined;</r>",
      "<r>\xC3</r>",
  };
  for (const auto& xml : kCases) {
    const Outcome want = withLibraryParser(xml);
    const Outcome got = withReplyParser(xml);
    EXPECT_EQ(got.events, want.events) << xml.substr(0, 120);
    EXPECT_EQ(got.fault, want.fault) << xml.substr(0, 120);
  }
}

}  // namespace
}  // namespace Harbex
