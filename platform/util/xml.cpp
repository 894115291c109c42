#include "platform/util/xml.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace Nelvor::Util {

namespace {

// TinyXML reads an element, its content and each child element by calling itself, and frees a
// document the same way, so the nesting of a document sets how deep the stack goes. The scan
// below walks the text the way TinyXML's reader does (the same steps over white space, names,
// attribute values, entities, multi-byte characters, comments, CDATA, declarations and unknown
// tags, with the same character classes), keeping the open elements in a list of its own instead
// of on the stack, and refuses a text with an element deeper than kMaxXmlDepth. Where
// the scan finds a fault TinyXML would stop at too, it refuses the text as well; where the text
// ends it accepts, since TinyXML has gone no deeper than the scan by then.
class DepthScan {
 public:
  explicit DepthScan(const char* text) : p_(text) {}

  bool withinDepth() {
    if (!p_) return false;
    p_ = skipWhite(p_);
    while (*p_) {
      if (open_.empty()) {
        // Outside the root anything but a tag ends the document.
        if (*p_ != '<') return true;
      } else if (*p_ != '<') {
        if (!text()) return false;
        continue;
      } else if (p_[1] == '/') {
        if (!closeTag()) return false;
        p_ = skipWhite(p_);
        continue;
      }
      if (!node()) return false;
      if (*p_) p_ = skipWhite(p_);
    }
    return true;
  }

 private:
  static bool isWhite(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
  }
  static bool isAlpha(unsigned char c) { return c < 127 ? std::isalpha(c) != 0 : true; }
  static bool isAlphaNum(unsigned char c) { return c < 127 ? std::isalnum(c) != 0 : true; }
  static bool isNameChar(char c) {
    return isAlphaNum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
  }
  static bool startsWith(const char* p, const char* tag) {
    return std::strncmp(p, tag, std::strlen(tag)) == 0;
  }
  static bool startsWithNoCase(const char* p, const char* tag) {
    for (; *tag; ++p, ++tag) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == 0) return false;
      const int lower = c < 128 ? std::tolower(c) : c;
      if (lower != std::tolower(static_cast<unsigned char>(*tag))) return false;
    }
    return true;
  }
  // White space and the three byte-order marks TinyXML skips with it.
  static const char* skipWhite(const char* p) {
    while (*p) {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      if (u[0] == 0xef && ((u[1] == 0xbb && u[2] == 0xbf) || (u[1] == 0xbf && u[2] == 0xbe) ||
                           (u[1] == 0xbf && u[2] == 0xbf))) {
        p += 3;
      } else if (isWhite(*p)) {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }
  static const char* readName(const char* p) {
    if (!*p || !(isAlpha(static_cast<unsigned char>(*p)) || *p == '_')) return nullptr;
    while (*p && isNameChar(*p)) ++p;
    return p;
  }
  // An entity at '&': numeric ones run to the next ';' whatever lies between, as long as the
  // characters just before it are digits.
  static const char* entity(const char* p) {
    if (p[1] == '#' && p[2]) {
      const bool hex = p[2] == 'x';
      if (hex && !p[3]) return nullptr;
      const char* end = std::strchr(p + (hex ? 3 : 2), ';');
      if (!end) return nullptr;
      for (const char* q = end - 1; *q != (hex ? 'x' : '#'); --q) {
        const bool digit = (*q >= '0' && *q <= '9') ||
                           (hex && ((*q >= 'a' && *q <= 'f') || (*q >= 'A' && *q <= 'F')));
        if (!digit) return nullptr;
      }
      return end + 1;
    }
    for (const char* named : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
      if (startsWith(p, named)) return p + std::strlen(named);
    }
    return p + 1;
  }
  // One character of text: a UTF-8 lead byte steps over its whole sequence unchecked.
  static const char* character(const char* p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0xc2 && c <= 0xdf) return p + 2;
    if (c >= 0xe0 && c <= 0xef) return p + 3;
    if (c >= 0xf0 && c <= 0xf4) return p + 4;
    return c == '&' ? entity(p) : p + 1;
  }
  // name = value, the value quoted or up to white space, '/' or '>'.
  static const char* attribute(const char* p) {
    p = skipWhite(p);
    if (!*p) return p;
    p = readName(p);
    if (!p || !*p) return p;
    p = skipWhite(p);
    if (!*p) return p;
    if (*p != '=') return nullptr;
    p = skipWhite(p + 1);
    if (!*p) return p;
    if (*p == '\'' || *p == '"') {
      const char quote = *p++;
      while (*p && *p != quote) {
        p = character(p);
        if (!p) return nullptr;
      }
      return *p ? p + 1 : p;
    }
    while (*p && !isWhite(*p) && *p != '/' && *p != '>') {
      if (*p == '\'' || *p == '"') return nullptr;
      ++p;
    }
    return p;
  }

  bool text() {
    while (*p_ && *p_ != '<') {
      p_ = character(p_);
      if (!p_) return false;
    }
    return true;
  }
  bool closeTag() {
    const std::string_view name = open_.back();
    if (!startsWith(p_, "</") || std::strncmp(p_ + 2, name.data(), name.size()) != 0 ||
        p_[2 + name.size()] != '>') {
      return false;
    }
    p_ += name.size() + 3;
    open_.pop_back();
    return true;
  }
  // Skips until `end`, or to the end of the text.
  void skipPast(const char* end) {
    while (*p_ && !startsWith(p_, end)) ++p_;
    if (*p_) p_ += std::strlen(end);
  }
  // One node at '<'.
  bool node() {
    if (startsWithNoCase(p_, "<?xml")) return declaration();
    if (startsWith(p_, "<!--")) {
      p_ += 4;
      skipPast("-->");
    } else if (startsWith(p_, "<![CDATA[")) {
      p_ += 9;
      skipPast("]]>");
    } else if (!startsWith(p_, "<!") &&
               (isAlpha(static_cast<unsigned char>(p_[1])) || p_[1] == '_')) {
      return element();
    } else {
      ++p_;
      while (*p_ && *p_ != '>') ++p_;
      if (*p_) ++p_;
    }
    return true;
  }
  bool declaration() {
    p_ += 5;
    while (*p_) {
      if (*p_ == '>') {
        ++p_;
        return true;
      }
      p_ = skipWhite(p_);
      if (!*p_) return true;
      if (startsWithNoCase(p_, "version") || startsWithNoCase(p_, "encoding") ||
          startsWithNoCase(p_, "standalone")) {
        p_ = attribute(p_);
        if (!p_) return false;
      } else {
        while (*p_ && *p_ != '>' && !isWhite(*p_)) ++p_;
      }
    }
    return true;
  }
  bool element() {
    // The reader makes the element part of the tree as soon as it sees its tag, whether the tag
    // then opens, closes itself or is cut short.
    if (open_.size() >= kMaxXmlDepth) return false;
    const char* start = skipWhite(p_ + 1);
    p_ = readName(start);
    if (!p_) return false;
    const std::string_view name(start, static_cast<size_t>(p_ - start));
    while (*p_) {
      p_ = skipWhite(p_);
      if (!*p_) return true;
      if (*p_ == '/') {
        if (p_[1] != '>') return false;
        p_ += 2;
        return true;
      }
      if (*p_ == '>') {
        ++p_;
        open_.push_back(name);
        return true;
      }
      p_ = attribute(p_);
      if (!p_) return false;
    }
    return true;
  }

  const char* p_;
  std::vector<std::string_view> open_;
};

}  // namespace

bool parseXmlDocument(TiXmlDocument& doc, const std::string& text) {
  // TinyXML stops at a zero byte, but a step over a multi-byte character or the end of a comment
  // can carry it past one into what follows; the text is therefore cut at its first zero byte,
  // so that the zero bytes after it are all it can reach.
  std::string padded = text.substr(0, text.find('\0'));
  padded.append(8, '\0');
  if (!DepthScan(padded.c_str()).withinDepth()) {
    doc.Clear();
    doc.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UTF8);
    return false;
  }
  doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return !doc.Error();
}

}  // namespace Nelvor::Util
