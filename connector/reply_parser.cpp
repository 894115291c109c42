#include "connector/reply_parser.h"

#include <Poco/SAX/AttributesImpl.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/XML/NamespaceStrategy.h>
#include <Poco/XML/ParserEngine.h>

#include <array>
#include <cstring>
#include <string>

namespace Harbex {

namespace {

using Poco::XML::XMLChar;
using Poco::XML::XMLString;

// The library's namespace-prefixes strategy with a small cache of split names. The parser names
// each element "uri<TAB>local<TAB>prefix", "uri<TAB>local" (no prefix) or "local" (no
// namespace); the handler is given the URI, the local name and the qualified name
// ("prefix:local", or "local"). Every distinct name is split once and found again by its text in
// a table of kSlots entries (a name whose slot another name holds is split again, so the table
// never grows). A reply's records repeat one sequence of tags, so each entry also remembers which
// entry the tag after its start tag and the tag after its end tag had last time: that guess,
// checked against the name, is most often right and saves the look-up. Start tags with
// attributes take the library's own path, which builds them.
class CachedNamesStrategy : public Poco::XML::NamespacePrefixesStrategy {
 public:
  void startElement(const XMLChar* name, const XMLChar** atts, int specifiedCount,
                    Poco::XML::ContentHandler* handler) override {
    const Names& names = next(name, true);
    if (*atts != nullptr) {
      NamespacePrefixesStrategy::startElement(name, atts, specifiedCount, handler);
      return;
    }
    handler->startElement(names.uri, names.local, names.qname, noAttributes_);
  }

  void endElement(const XMLChar* name, Poco::XML::ContentHandler* handler) override {
    const Names& names = next(name, false);
    handler->endElement(names.uri, names.local, names.qname);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Names {
    XMLString key;  // the name as the parser gives it
    XMLString uri;
    XMLString local;
    XMLString qname;
    // The entries of the tags that followed this entry's start and end tags last time.
    Names* afterStart = nullptr;
    Names* afterEnd = nullptr;
  };

  // Whether the parser's `name` (ended by a NUL) is `key`.
  static bool sameName(const XMLString& key, const XMLChar* name) {
    return std::strcmp(key.c_str(), name) == 0;
  }

  // The entry of the tag `name` (a start tag when `start`), guessed from the tag before it.
  const Names& next(const XMLChar* name, bool start) {
    Names* guess = nullptr;
    if (previous_ != nullptr) guess = previousStart_ ? previous_->afterStart : previous_->afterEnd;
    Names& names = guess != nullptr && sameName(guess->key, name) ? *guess : lookUp(name);
    if (previous_ != nullptr)
      (previousStart_ ? previous_->afterStart : previous_->afterEnd) = &names;
    previous_ = &names;
    previousStart_ = start;
    return names;
  }

  Names& lookUp(const XMLChar* name) {
    const std::size_t length = std::strlen(name);
    std::size_t hash = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
      hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
    }
    Names& slot = slots_[hash % kSlots];
    if (slot.key.size() == length && std::memcmp(slot.key.data(), name, length) == 0) {
      return slot;
    }
    slot.key.assign(name, length);
    slot.afterStart = nullptr;
    slot.afterEnd = nullptr;
    const XMLChar* end = name + length;
    const XMLChar* tab = static_cast<const XMLChar*>(std::memchr(name, '\t', length));
    if (tab == nullptr) {
      slot.uri.clear();
      slot.local.assign(name, length);
      slot.qname.assign(name, length);
      return slot;
    }
    slot.uri.assign(name, tab);
    const XMLChar* local = tab + 1;
    const XMLChar* second = static_cast<const XMLChar*>(
        std::memchr(local, '\t', static_cast<std::size_t>(end - local)));
    slot.local.assign(local, second != nullptr ? second : end);
    slot.qname.clear();
    if (second != nullptr && second + 1 != end) {
      slot.qname.assign(second + 1, end);
      slot.qname += ':';
    }
    slot.qname += slot.local;
    return slot;
  }

  std::array<Names, kSlots> slots_;
  Names* previous_ = nullptr;  // the entry of the tag before
  bool previousStart_ = false;
  const Poco::XML::AttributesImpl noAttributes_;
};

}  // namespace

void parseSaxReply(std::istream& in, Poco::XML::ContentHandler& content,
                   Poco::XML::LexicalHandler& lexical) {
  // The engine under the library's SAX parser, set up as that parser sets it up for the two
  // features (its other settings left at their defaults), with the strategy above in place of
  // the library's own namespace-prefixes strategy.
  Poco::XML::ParserEngine engine;
  engine.setNamespaceStrategy(new CachedNamesStrategy);  // the engine owns it
  engine.setContentHandler(&content);
  engine.setLexicalHandler(&lexical);
  Poco::XML::InputSource source(in);
  engine.parse(&source);
}

}  // namespace Harbex
