// connector/hx_xml_handler.h: reads the server's XML replies into records.
//
// A record is a map from child-element name to text; a record list keeps the records in reply
// order. HXXmlHandler is a SAX content and lexical handler for one record tag: every element
// named by the tag starts a record (and "meta" starts a meta record), and the record's child
// elements become its entries, a later child of the same name replacing an earlier one. An
// element with children of its own gets no entry under its own name: its last-started child's
// entry is set again at its end, to the text gathered since that child started. Elements outside
// a record are ignored. A record tag of "meta" fills the record list.
//
// One handler serves one parse on one thread.
#pragma once

#include <Poco/Logger.h>
#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Harbex {

using Record = std::map<std::string, std::string>;
using RecordPtr = std::shared_ptr<Record>;
using RecordList = std::vector<RecordPtr>;

class HXXmlHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  HXXmlHandler();
  explicit HXXmlHandler(const std::string& recordTag);
  ~HXXmlHandler() override;

  void setRecordTag(const std::string& tag);
  // Copies of the lists; the records themselves are shared.
  RecordList getRecordList() const;
  RecordList getMetaList() const;
  // Writes the meta and record entries at debug priority on `logger` ("root" when null).
  void dumpData(Poco::Logger* logger = nullptr) const;

  // ContentHandler
  void setDocumentLocator(const Poco::XML::Locator* loc) override;
  void startDocument() override;
  void endDocument() override;
  void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname,
                    const Poco::XML::Attributes& attributes) override;
  void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                  const Poco::XML::XMLString& qname) override;
  void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
  void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override;
  void processingInstruction(const Poco::XML::XMLString& target,
                             const Poco::XML::XMLString& data) override;
  void startPrefixMapping(const Poco::XML::XMLString& prefix,
                          const Poco::XML::XMLString& uri) override;
  void endPrefixMapping(const Poco::XML::XMLString& prefix) override;
  void skippedEntity(const Poco::XML::XMLString& name) override;

  // LexicalHandler
  void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                const Poco::XML::XMLString& systemId) override;
  void endDTD() override;
  void startEntity(const Poco::XML::XMLString& name) override;
  void endEntity(const Poco::XML::XMLString& name) override;
  void startCDATA() override;
  void endCDATA() override;
  void comment(const Poco::XML::XMLChar ch[], int start, int length) override;

 private:
  const Poco::XML::Locator* locator_ = nullptr;
  std::string recordTag_;
  RecordList records_;
  RecordList meta_;
  RecordPtr current_;
  bool inRecord_ = false;
  std::string element_;
  std::string text_;
};

// Parses `in` with a namespace-aware SAX parser into `handler`. The XML library's exceptions
// (Poco::Exception) reach the caller.
void parseReply(std::istream& in, HXXmlHandler& handler);

}  // namespace Harbex
