// util/xml.h: the one way the library hands XML text to TinyXML.
#pragma once

#include <cstddef>
#include <string>

class TiXmlDocument;

namespace Nelvor::Util {

// The most elements a document may hold open at once: far beyond any document the library reads,
// and far below what the reader's recursion costs on a 1 MiB thread stack.
inline constexpr std::size_t kMaxXmlDepth = 256;

// Parses UTF-8 text into the document; false on a parse error, which a text that nests elements
// deeper than kMaxXmlDepth is (the document then holds nothing and reports that error). TinyXML
// steps over a multi-byte UTF-8 lead byte without looking at the bytes it skips, so a lead byte at
// the very end of the text made it read past the end of the buffer; the text is therefore handed
// over followed by enough zero bytes that such a step still lands inside the buffer, on a
// terminator. The text ends at its first zero byte.
bool parseXmlDocument(TiXmlDocument& doc, const std::string& text);

}  // namespace Nelvor::Util
