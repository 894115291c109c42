#include "platform/util/xml.h"

#include <tinyxml.h>

namespace Nelvor::Util {

bool parseXmlDocument(TiXmlDocument& doc, const std::string& text) {
  std::string padded = text;
  padded.append(8, '\0');
  doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return !doc.Error();
}

}  // namespace Nelvor::Util
