// connector/nelvor_xml_parser.h: a stand-alone reader of the server's XML replies.
#pragma once

#include <istream>
#include <string>

#include "connector/hx_xml_handler.h"

namespace Harbex {

class NelvorXmlParser {
 public:
  // The records of `recordTag` in the reply read from `in`. A parse fault is logged at error
  // priority on "root" ("Harbex::NelvorXmlParser::parseNelvorXML : " and the fault); the records
  // found before it are returned.
  RecordList parseNelvorXML(const std::string& recordTag, std::istream& in);
};

}  // namespace Harbex
