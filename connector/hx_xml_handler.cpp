/*
 * Turns an XML reply into two lists of records, one for the elements named by the record tag and
 * one for those named "meta". An opening tag of either kind starts a fresh current record, text is
 * gathered between tags, and a closing tag either stores that text as a field or moves the
 * finished record to its list. parseReply feeds a stream through this by passing the same handler
 * for both handler arguments of parseSaxReply.
 */
#include "connector/hx_xml_handler.h"

#include "connector/reply_parser.h"

namespace Harbex {

namespace {
const std::string kMetaTag = "meta";
}  // namespace

HXXmlHandler::HXXmlHandler() = default;
HXXmlHandler::HXXmlHandler(const std::string& recordTag) : recordTag_(recordTag) {}
HXXmlHandler::~HXXmlHandler() = default;

// Set the tag before parsing, since opening and closing tags are both compared with it as they
// arrive.
void HXXmlHandler::setRecordTag(const std::string& tag) { recordTag_ = tag; }
// The list is copied but its records are shared pointers, so a change made through the copy
// reaches the handler's records too.
RecordList HXXmlHandler::getRecordList() const { return records_; }
RecordList HXXmlHandler::getMetaList() const { return meta_; }

void HXXmlHandler::dumpData(Poco::Logger* logger) const {
  // Without a logger the output goes to the one named "root", which Poco creates on first use.
  Poco::Logger& log = logger != nullptr ? *logger : Poco::Logger::get("root");
  log.debug(" === META DATA  ===");
  for (const auto& meta : meta_) {
    for (const auto& [name, value] : *meta) log.debug(name + " : " + value);
  }
  log.debug(" === RECORD DATA  ===");
  for (const auto& record : records_) {
    for (const auto& [name, value] : *record) log.debug(name + " : " + value);
    log.debug(" ********************************** ");
  }
}

void HXXmlHandler::setDocumentLocator(const Poco::XML::Locator* loc) { locator_ = loc; }

void HXXmlHandler::startDocument() {
  // Clearing here lets one handler parse several replies in turn, each replacing the lists of the
  // one before.
  records_.clear();
  meta_.clear();
}

void HXXmlHandler::endDocument() {}

void HXXmlHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
  if (localName == recordTag_ || localName == kMetaTag) {
    current_ = std::make_shared<Record>();
    inRecord_ = true;
    return;
  }
  element_ = localName;
  // Dropping earlier text keeps the blanks between elements out of the next field.
  text_.clear();
}

void HXXmlHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                              const Poco::XML::XMLString&) {
  if (localName == recordTag_) {
    inRecord_ = false;
    if (current_) records_.push_back(current_);
    return;
  }
  if (localName == kMetaTag) {
    inRecord_ = false;
    if (current_) meta_.push_back(current_);
    return;
  }
  // With the record tag "plugin", <list><plugin><n>a</n></plugin></list> gives one record with n =
  // "a". The closing </list> comes when no record is open and stores nothing.
  if (inRecord_ && current_) {
    // One look-up: a new entry is built with its text, an earlier one of the name replaced.
    const auto [entry, added] = current_->try_emplace(element_, text_);
    if (!added) entry->second = text_;
  }
}

void HXXmlHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
  // A parser may deliver one text in several pieces, so each is appended. The piece is bounded by
  // `length`, not by a terminating zero.
  text_.append(ch + start, static_cast<std::size_t>(length));
}

void HXXmlHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void HXXmlHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {
}
void HXXmlHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void HXXmlHandler::endPrefixMapping(const Poco::XML::XMLString&) {}
void HXXmlHandler::skippedEntity(const Poco::XML::XMLString&) {}
void HXXmlHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                            const Poco::XML::XMLString&) {}
void HXXmlHandler::endDTD() {}
void HXXmlHandler::startEntity(const Poco::XML::XMLString&) {}
void HXXmlHandler::endEntity(const Poco::XML::XMLString&) {}
// The section bounds need no handling, because the text inside a CDATA section arrives through
// characters like any other.
void HXXmlHandler::startCDATA() {}
void HXXmlHandler::endCDATA() {}
void HXXmlHandler::comment(const Poco::XML::XMLChar[], int, int) {}

void parseReply(std::istream& in, HXXmlHandler& handler) { parseSaxReply(in, handler, handler); }

}  // namespace Harbex
