// connector/reply_parser.h: the SAX parse under parseReply (internal).
#pragma once

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <istream>

namespace Harbex {

// Parses `in` into `content` and `lexical` exactly as the XML library's SAX parser does with the
// features "namespaces" and "namespace-prefixes" switched on: the same events with the same
// namespace URIs, local and qualified names, attributes and texts, and the same exceptions
// (Poco::Exception) for a reply that is not well-formed. Only the work differs: a reply repeats
// a few element names many times, so each distinct name is split into its parts once per parse
// rather than at every start and end tag.
void parseSaxReply(std::istream& in, Poco::XML::ContentHandler& content,
                   Poco::XML::LexicalHandler& lexical);

}  // namespace Harbex
