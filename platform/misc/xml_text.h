// misc/xml_text.h: escaping of texts written into the XML answers of the web front end.
#pragma once

#include <tinyxml.h>

#include <string>

namespace Nelvor::Misc {

// TinyXML's string encoding: & < > " ' become entities, bytes below 32 hexadecimal character
// references; a hexadecimal character reference already in the text passes unchanged.
inline std::string encodeXml(const std::string& text) {
  std::string out;
  TiXmlBase::EncodeString(text, &out);
  return out;
}

}  // namespace Nelvor::Misc
