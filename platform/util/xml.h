// util/xml.h: the one way the library hands XML text to TinyXML.
#pragma once

#include <string>

class TiXmlDocument;

namespace Nelvor::Util {

// Parses UTF-8 text into the document; false on a parse error. TinyXML steps over a multi-byte
// UTF-8 lead byte without looking at the bytes it skips, so a lead byte at the very end of the
// text made it read past the end of the buffer; the text is therefore handed over followed by
// enough zero bytes that such a step still lands inside the buffer, on a terminator.
bool parseXmlDocument(TiXmlDocument& doc, const std::string& text);

}  // namespace Nelvor::Util
