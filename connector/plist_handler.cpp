/*
 * Turns a stream of SAX events into map entries by buffering text until an element closes.
 * characters() gathers the text, endElement() trims it and either remembers it as the current key
 * or stores it under that key, and startElement() drops the old key when a new one opens. The
 * empty callbacks are there because both SAX interfaces declare them pure virtual.
 */
#include "connector/plist_handler.h"

#include <Poco/String.h>

namespace Harbex {

PLISTHandler::PLISTHandler(std::map<std::string, std::string>& values) : values_(values) {}
PLISTHandler::~PLISTHandler() = default;

void PLISTHandler::setDocumentLocator(const Poco::XML::Locator* loc) { locator_ = loc; }
void PLISTHandler::startDocument() {}
void PLISTHandler::endDocument() {}

void PLISTHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
  // An empty key element therefore leaves key_ empty, and strings are skipped until the next key.
  if (localName == "key") key_.clear();
}

void PLISTHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                              const Poco::XML::XMLString&) {
  // The buffer also holds the indentation that preceded the start tag, which must not become part
  // of a key or value.
  Poco::trimInPlace(text_);
  if (localName == "key") {
    key_ = text_;
  } else if (localName == "string" && !key_.empty()) {
    values_.emplace(key_, text_);  // the first value wins
  }
  text_.clear();
}

void PLISTHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
  // A parser may deliver one run of text in several calls, so each piece is appended.
  text_.append(ch + start, static_cast<std::size_t>(length));
}

void PLISTHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void PLISTHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {
}
void PLISTHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void PLISTHandler::endPrefixMapping(const Poco::XML::XMLString&) {}
void PLISTHandler::skippedEntity(const Poco::XML::XMLString&) {}
void PLISTHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                            const Poco::XML::XMLString&) {}
void PLISTHandler::endDTD() {}
void PLISTHandler::startEntity(const Poco::XML::XMLString&) {}
void PLISTHandler::endEntity(const Poco::XML::XMLString&) {}
void PLISTHandler::startCDATA() {}
void PLISTHandler::endCDATA() {}
void PLISTHandler::comment(const Poco::XML::XMLChar[], int, int) {}

}  // namespace Harbex
