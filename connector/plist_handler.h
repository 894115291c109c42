// connector/plist_handler.h: reads the key/string pairs of a property list.
//
// A SAX content and lexical handler that fills a caller-owned map with every `key` element
// followed by a `string` element; integer, boolean, date and data values are dropped, and a key's
// first string wins (later strings after the same key, as in an array, change nothing).
// One handler serves one parse on one thread.
#pragma once

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <map>
#include <string>

namespace Harbex {

class PLISTHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
 public:
  explicit PLISTHandler(std::map<std::string, std::string>& values);
  ~PLISTHandler() override;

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
  std::map<std::string, std::string>& values_;
  const Poco::XML::Locator* locator_ = nullptr;
  std::string key_;
  std::string text_;
};

}  // namespace Harbex
