// misc/xml_text.h: the one escaping of texts written into XML documents and replies.
//
// Every text the library writes into an XML answer, a listing or the reply envelope goes
// through `encodeXml`; nothing calls the XML library's own encoder. Header-only and free of
// other dependencies so that every program of the tree can compile it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Nelvor::Misc {

namespace xml_text_detail {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters an XML 1.0 document may hold.
inline bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The length of the hexadecimal character reference "&#x<digits>;" that starts at `at`, when
// it is well formed and names a character XML allows; 0 otherwise.
inline std::size_t hexReferenceLength(const std::string& text, std::size_t at) {
  if (text.compare(at, 3, "&#x") != 0) return 0;
  std::size_t i = at + 3;
  std::uint32_t value = 0;
  for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
    if (value <= 0x10FFFF) value = value * 16 + static_cast<std::uint32_t>(hexDigit(text[i]));
  }
  if (i == at + 3 || i >= text.size() || text[i] != ';' || !isXmlChar(value)) return 0;
  return i + 1 - at;
}

// The escaping of encodeXml and encodeXmlPath, with or without passing references through.
inline std::string encode(const std::string& text, bool keepReferences) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        if (std::size_t n = keepReferences ? hexReferenceLength(text, i) : 0) {
          out.append(text, i, n);
          i += n - 1;
        } else {
          out += "&amp;";
        }
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20) {
          out += "&#x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += ';';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace xml_text_detail

// Escapes a text byte by byte: & < > " ' become &amp; &lt; &gt; &quot; &apos;, bytes below 0x20
// become "&#x%02X;" references, other bytes (UTF-8 included) pass unchanged. A hexadecimal
// character reference already in the text ("&#x", hexadecimal digits, ";") to a character XML
// allows is copied as it is; any other "&#x" is an ordinary ampersand, so "&#x<b>" cannot put
// markup into the document.
inline std::string encodeXml(const std::string& text) {
  return xml_text_detail::encode(text, true);
}

// The same escaping for a text that is data, such as a file name or a path: every "&" becomes
// "&amp;", a character reference included, so the name reads back as it stands on disk.
inline std::string encodeXmlPath(const std::string& text) {
  return xml_text_detail::encode(text, false);
}

}  // namespace Nelvor::Misc
