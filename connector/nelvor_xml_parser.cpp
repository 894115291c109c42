/*
 * Parses a reply with a handler declared outside the try block, so the records it holds survive a
 * Poco exception and are still returned.
 */
#include "connector/nelvor_xml_parser.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

namespace Harbex {

RecordList NelvorXmlParser::parseNelvorXML(const std::string& recordTag, std::istream& in) {
  HXXmlHandler handler(recordTag);
  try {
    parseReply(in, handler);
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error("Harbex::NelvorXmlParser::parseNelvorXML : " + e.displayText());
  }
  return handler.getRecordList();
}

}  // namespace Harbex
